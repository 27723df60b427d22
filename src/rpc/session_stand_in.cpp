// Session bodies until capture and processing are wired in: a session that
// publishes its states, follows Pause and Resume, and ends on Stop.
#include <mutex>

#include "logging.hpp"
#include "rpc/sessions.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::rpc::record_session";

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


Result<> recording_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands) {
  if (auto b = session_bodies(); b.recording) return b.recording(std::move(start), std::move(events), std::move(state), std::move(commands));
  log::Span span(kTarget, "recording_session_run",
                 {{"session_id", start.session_id}, {"user_id", start.user_id}, {"device_id", start.device_id}});
  return follow_commands(start.session_id, state, commands);
}

}  // namespace tarvex
