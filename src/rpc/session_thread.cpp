#include "rpc/session_thread.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "rpc/sessions.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::rpc::server";

void remove_entry(const RunningSessions& running, const std::string& id) {
  SessionHandle handle;
  {
    auto g = running->lock();
    auto it = g->find(id);
    if (it == g->end()) return;  // the server took it out at shutdown
    handle = std::move(it->second);
    g->erase(it);
  }
  // Our own thread handle: dropping it detaches this thread.
  handle.thread.detach();
}

// A session body that ends abnormally (an abort or any other exception) still
// leaves the host a clear end: its error state, then its removal, so the id can
// be used again. The thread still ends abnormally for its joiner.
void clean_up_abnormal_end(SharedState& state, const std::string& id, const RunningSessions& running,
                           const std::string& message) {
  SessionState s;
  if (auto all = state.sessions_snapshot(); all.contains(id)) s = all.at(id);
  s.recorder_state = RecorderState::error(RecorderErrorCode::Internal, message);
  state.update_session_state(id, s);
  state.remove_session_state(id);
  remove_entry(running, id);
}

template <class Body>
Result<> run_guarded(Body&& body, SharedState& state, const std::string& id, const RunningSessions& running) {
  try {
    return body();
  } catch (const std::exception& e) {
    clean_up_abnormal_end(state, id, running, e.what());
    throw;
  } catch (...) {
    clean_up_abnormal_end(state, id, running, "unknown exception");
    throw;
  }
}
}  // namespace

std::string to_text(const SessionCommand& c) {
  switch (c.kind) {
    case SessionCommand::Kind::Pause: return "Pause";
    case SessionCommand::Kind::Resume: return "Resume";
    case SessionCommand::Kind::Stop: return "Stop";
    case SessionCommand::Kind::MeetingConfigUpdate: return "MeetingConfigUpdate(" + to_text(*c.update) + ")";
  }
  return "Stop";
}

void session_thread_run(EventSender events, SharedState state, Start start, Receiver<SessionCommand> commands,
                        std::string session_id, otel::Context context, RunningSessions running, bool dictation) {
  otel::ScopedContext current(std::move(context));
  const char* kind = dictation ? "Dictation" : "Recording";
  TLOG_INFO(kTarget, fmt::format("{} session thread started for session: {}", kind, session_id));
  auto result = run_guarded(
      [&] {
        return dictation ? dictation_session_run(std::move(start), std::move(events), state, std::move(commands))
                         : recording_session_run(std::move(start), std::move(events), state, std::move(commands));
      },
      state, session_id, running);
  if (!result) TLOG_ERROR(kTarget, fmt::format("{} session {} failed: {}", kind, session_id, result.error().message()));
  TLOG_INFO(kTarget, fmt::format("{} session thread ended for session: {}", kind, session_id));
  state.remove_session_state(session_id);
  remove_entry(running, session_id);
}

void replay_thread_run(EventSender events, SharedState state, Replay replay, Receiver<SessionCommand> commands,
                       std::string session_id, otel::Context context, RunningSessions running) {
  otel::ScopedContext current(std::move(context));
  TLOG_INFO(kTarget, "Replay session thread started for session: " + session_id);
  auto result = run_guarded(
      [&] { return replay_session_run(std::move(events), state, std::move(commands), std::move(replay)); }, state,
      session_id, running);
  if (!result) TLOG_ERROR(kTarget, fmt::format("Replay session {} failed: {}", session_id, result.error().message()));
  state.remove_session_state(session_id);
  remove_entry(running, session_id);
  TLOG_INFO(kTarget, "Replay session thread ended for session: " + session_id);
}

}  // namespace tarvex
