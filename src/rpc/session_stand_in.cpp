// The dictation body until it is wired in: a session that publishes its
// states, follows Pause and Resume, and ends on Stop.
#include <mutex>

#include "rpc/sessions.hpp"

namespace tarvex {
namespace {
std::mutex g_bodies_mu;
SessionBodies g_bodies;

Result<> follow_commands(const std::string& id, SharedState& state, Receiver<SessionCommand>& commands) {
  SessionState s{RecorderState::recording(), false, false, false};
  state.update_session_state(id, s);
  while (auto cmd = commands.recv()) {
    switch (cmd->kind) {
      case SessionCommand::Kind::Pause:
        s.recorder_state = RecorderState::paused();
        state.update_session_state(id, s);
        break;
      case SessionCommand::Kind::Resume:
        s.recorder_state = RecorderState::recording();
        state.update_session_state(id, s);
        break;
      case SessionCommand::Kind::MeetingConfigUpdate:
        break;
      case SessionCommand::Kind::Stop:
        return {};
    }
  }
  return {};
}

}  // namespace

SessionBodies session_bodies() {
  std::lock_guard lk(g_bodies_mu);
  return g_bodies;
}

void set_session_bodies_for_testing(SessionBodies b) {
  std::lock_guard lk(g_bodies_mu);
  g_bodies = std::move(b);
}

Result<> dictation_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands) {
  if (auto b = session_bodies(); b.dictation) return b.dictation(std::move(start), std::move(events), std::move(state), std::move(commands));
  return follow_commands(start.session_id, state, commands);
}

}  // namespace tarvex
