#pragma once
// The bodies of the threads that run one session each.
#include <map>
#include <memory>
#include <string>

#include "otel.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/session_command.hpp"
#include "rpc/state.hpp"
#include "thread.hpp"

namespace tarvex {

struct SessionHandle {
  Sender<SessionCommand> command_sender;
  JoinHandle<void> thread;
};

using RunningSessions = std::shared_ptr<Mutex<std::map<std::string, SessionHandle>>>;

void session_thread_run(EventSender events, SharedState state, Start start, Receiver<SessionCommand> commands,
                        std::string session_id, otel::Context context, RunningSessions running, bool dictation);

void replay_thread_run(EventSender events, SharedState state, Replay replay, Receiver<SessionCommand> commands,
                       std::string session_id, otel::Context context, RunningSessions running);

}  // namespace tarvex
