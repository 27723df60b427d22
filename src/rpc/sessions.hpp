#pragma once
// The three session bodies the session threads run. Each runs its whole
// session on the calling thread and returns when the session has ended.
#include <functional>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/session_command.hpp"
#include "rpc/state.hpp"

namespace tarvex {

Result<> recording_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands);
Result<> dictation_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands);
Result<> replay_session_run(EventSender events, SharedState state, Receiver<SessionCommand> commands, Replay replay);

// Tests replace the bodies to drive the server against sessions that run,
// fail, abort and end on Stop. Empty members use the built-in bodies.
struct SessionBodies {
  std::function<Result<>(Start, EventSender, SharedState, Receiver<SessionCommand>)> recording{};
  std::function<Result<>(Start, EventSender, SharedState, Receiver<SessionCommand>)> dictation{};
  std::function<Result<>(EventSender, SharedState, Receiver<SessionCommand>, Replay)> replay{};
};
void set_session_bodies_for_testing(SessionBodies bodies);
// The bodies set for tests; the session entry points run them when set.
SessionBodies session_bodies();

}  // namespace tarvex
