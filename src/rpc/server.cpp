#include "rpc/server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "logging.hpp"
#include "otel.hpp"
#include "permission.hpp"
#include "runtime.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/label_people.hpp"
#include "tarvex_voice/token.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::rpc::server";
constexpr auto kIdlePeriod = std::chrono::milliseconds(500);

otel::Span command_span(std::string_view name, std::vector<otel::Attribute> attrs) {
  return otel::start_span(name, std::move(attrs));
}

std::vector<otel::Attribute> ids(const std::string& session_id, const std::string& user_id, const std::string& device_id) {
  return {{"session_id", session_id}, {"user_id", user_id}, {"device_id", device_id}};
}

template <class Cmd, class Thread>
void spawn_session(ServerContext& ctx, Cmd cmd, std::string_view kind, std::string_view span_name,
                   std::string_view field, std::vector<otel::Attribute> attrs, Thread body) {
  const std::string id = cmd.session_id;
  if (session_exists(ctx.running_sessions, id)) {
    TLOG_WARN(kTarget, fmt::format("Session already exists, ignoring {} command", kind),
              {{"user_id", cmd.user_id}, {"device_id", cmd.device_id}, {"session_id", id}});
    return;
  }
  log::Span span(kTarget, kind == "Start" ? "spawn_recording_session" : "spawn_replay_session",
                 {{std::string(field), log::display(to_text(cmd))}});
  // The host's carrier is read by no propagator: every session starts a new trace.
  otel::Context context{otel::start_span(span_name, std::move(attrs), nullptr, true)};
  auto [tx, rx] = channel<SessionCommand>();
  auto g = ctx.running_sessions->lock();
  auto thread = spawn_thread("", [body, cmd = std::move(cmd), rx = std::move(rx), context = std::move(context),
                                  events = ctx.event_sender, state = ctx.shared_state,
                                  running = ctx.running_sessions, id]() mutable {
    body(std::move(events), std::move(state), std::move(cmd), std::move(rx), id, std::move(context), std::move(running));
  });
  if (!thread) abort_thread("Failed to spawn session thread: " + thread.error());
  (*g)[id] = SessionHandle{std::move(tx), std::move(*thread)};
}

void handle_start(ServerContext& ctx, Start start) {
  TLOG_INFO(kTarget, "Received Start event",
            {{"user_id", start.user_id}, {"device_id", start.device_id}, {"session_id", start.session_id}});
  bool dictation = start.dictation_config.has_value();
  auto attrs = ids(start.session_id, start.user_id, start.device_id);
  attrs.push_back({"checkpoint", start.checkpoint.value_or("")});
  attrs.push_back({"enable_meeting_analysis", start.enable_meeting_analysis.value_or(false)});
  attrs.push_back({"dictation", dictation});
  spawn_session(ctx, std::move(start), "Start", dictation ? "dictation_session" : "recording_session", "start_config",
                std::move(attrs),
                [dictation](EventSender ev, SharedState st, Start s, Receiver<SessionCommand> rx, std::string id,
                            otel::Context c, RunningSessions run) {
                  session_thread_run(std::move(ev), std::move(st), std::move(s), std::move(rx), std::move(id),
                                     std::move(c), std::move(run), dictation);
                });
}

void handle_replay(ServerContext& ctx, Replay replay) {
  TLOG_INFO(kTarget, "Received Replay event",
            {{"user_id", replay.user_id}, {"device_id", replay.device_id}, {"session_id", replay.session_id}});
  auto attrs = ids(replay.session_id, replay.user_id, replay.device_id);
  attrs.push_back({"checkpoint", replay.checkpoint});
  spawn_session(ctx, std::move(replay), "Replay", "replay_session", "replay_config", std::move(attrs),
                [](EventSender ev, SharedState st, Replay r, Receiver<SessionCommand> rx, std::string id,
                   otel::Context c, RunningSessions run) {
                  replay_thread_run(std::move(ev), std::move(st), std::move(r), std::move(rx), std::move(id),
                                    std::move(c), std::move(run));
                });
}

void handle_check(ServerContext& ctx, const Check& check) {
  log::Span span(kTarget, "handle_check_request", {{"check_cmd", log::display(to_text(check))}});
  TLOG_INFO(kTarget, "Performing permission checks for session: " + check.session_id);
  CheckResult r;
  r.session_id = check.session_id;
  r.microphone_permission = check_microphone_permission(check.request_microphone_permission);
  r.screenshot_permission = check_screenshot_permission(check.request_screenshot_permission);
  r.system_audio_permission = check_system_audio_permission(check.request_system_audio_permission);
  r.accessibility_permission = check_accessibility_permission(check.request_accessibility_permission);
  TLOG_INFO(kTarget, "Permission check results for session " + to_text(r));
  if (!ctx.event_sender.send(serialize_event(r, 128)))
    TLOG_ERROR(kTarget, "Failed to send check result: sending on a disconnected channel");
}

template <class C>
void handle_routed(ServerContext& ctx, const C& c, std::string_view what, std::string_view span_name,
                   SessionCommand command) {
  TLOG_INFO(kTarget, fmt::format("Received {} command", what),
            {{"user_id", c.user_id}, {"device_id", c.device_id}, {"session_id", c.session_id}});
  auto span = command_span(span_name, ids(c.session_id, c.user_id, c.device_id));
  route_command_to_session(ctx, c.session_id, std::move(command));
  span.end();
}

void handle_command(ServerContext& ctx, RpcCommand cmd) {
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Start>) {
          handle_start(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, Replay>) {
          handle_replay(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, Pause>) {
          handle_routed(ctx, c, "Pause", "pause_command", SessionCommand::pause());
        } else if constexpr (std::is_same_v<C, Resume>) {
          handle_routed(ctx, c, "Resume", "resume_command", SessionCommand::resume());
        } else if constexpr (std::is_same_v<C, Stop>) {
          handle_routed(ctx, c, "Stop", "stop_command", SessionCommand::stop());
        } else if constexpr (std::is_same_v<C, Check>) {
          TLOG_INFO(kTarget, "Received Check event",
                    {{"user_id", c.user_id}, {"device_id", c.device_id}, {"session_id", c.session_id}});
          auto span = command_span("check_command", ids(c.session_id, c.user_id, c.device_id));
          handle_check(ctx, c);
          span.end();
        } else if constexpr (std::is_same_v<C, MeetingConfigUpdate>) {
          TLOG_INFO(kTarget, "Received MeetingConfigUpdate command", {{"session_id", c.session_id}});
          auto span = command_span("meeting_config_update_command", {{"session_id", c.session_id}});
          std::string id = c.session_id;
          route_command_to_session(ctx, id, SessionCommand::meeting_config_update(std::move(c)));
          span.end();
        } else if constexpr (std::is_same_v<C, LabelPeople>) {
          TLOG_INFO(kTarget, "Received LabelPeople command", {{"session_id", c.session_id}, {"labels", c.labels.size()}});
          auto span = command_span("label_people_command",
                                   {{"session_id", c.session_id},
                                    {"user_id", c.user_id},
                                    {"labels.count", static_cast<std::int64_t>(c.labels.size())}});
          handle_label_people(std::move(c));
          span.end();
        }
      },
      std::move(cmd));
}
}  // namespace

bool session_exists(const RunningSessions& running, const std::string& session_id) {
  auto g = running->lock();
  return g->contains(session_id);
}

void handle_label_people(LabelPeople command) {
  const auto started = std::chrono::steady_clock::now();
  VoiceClientUser user;
  const std::string session_id = command.session_id;
  auto sent = [&]() -> Result<> {
    auto url = voice_grpc_url_from_env();
    if (!url) return fail(url.error());
    auto token = voice_token_resolve(std::nullopt, command.user_id);
    if (!token) return fail(token.error());
    auto metadata = check_token_metadata(*token);
    if (!metadata) return fail(metadata.error());
    auto call = asio::co_spawn(app_runtime().io(),
                               voice_label_people_call(std::move(*url), std::move(command), std::move(*metadata)),
                               asio::use_future);
    return call.get();
  }();
  if (!sent) {
    TLOG_WARN(kTarget, "LabelPeople failed", {{"error", log::display(sent.error().chain())}});
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TLOG_INFO(kTarget, "LabelPeople request sent",
            {{"session_id", session_id}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}});
}

void route_command_to_session(ServerContext& ctx, const std::string& session_id, SessionCommand command) {
  const std::string text = to_text(command);
  log::Span span(kTarget, "route_command_to_session", {{"session_id", session_id}, {"command", log::display(text)}});
  auto g = ctx.running_sessions->lock();
  auto it = g->find(session_id);
  if (it == g->end()) {
    TLOG_WARN(kTarget, fmt::format("Session {} not found for command {}", session_id, text));
    return;
  }
  TLOG_INFO(kTarget, fmt::format("Routing {} command to session: {}", text, session_id));
  if (!it->second.command_sender.send(std::move(command)))
    TLOG_ERROR(kTarget, fmt::format("Failed to send command to session {}: sending on a disconnected channel", session_id));
}

void rpc_server_run(ServerContext& ctx) {
  log::Span span(kTarget, "rpc_server_run");
  TLOG_INFO(kTarget, "RPC server ready - listening for commands...");
  for (;;) {
    auto [status, cmd] = ctx.command_receiver.recv_deadline(std::chrono::steady_clock::now() + kIdlePeriod);
    if (status == RecvStatus::Timeout) {
      ctx.shared_state.publish_state();
      continue;
    }
    if (status == RecvStatus::Disconnected) break;
    ctx.shared_state.record_activity();
    handle_command(ctx, std::move(*cmd));
  }
  TLOG_ERROR(kTarget, "Command channel disconnected");
  TLOG_INFO(kTarget, "Waiting for all sessions to complete...");
  std::map<std::string, SessionHandle> sessions;
  {
    auto g = ctx.running_sessions->lock();
    sessions.swap(*g);
  }
  // Sessions end only on Stop, the end of their source or a failure: with no
  // host left to send Stop, the server sends it, so shutdown always ends.
  for (auto& [id, handle] : sessions) (void)handle.command_sender.send(SessionCommand::stop());
  for (auto& [id, handle] : sessions) {
    TLOG_INFO(kTarget, fmt::format("Waiting for session {} to finish", id));
    (void)handle.thread.join();
    handle.command_sender.reset();
  }
  TLOG_INFO(kTarget, "All sessions completed");
}

}  // namespace tarvex
