#include "meeting/grpc_worker/worker.hpp"

#include <algorithm>

#include "logging.hpp"
#include "meeting/grpc_worker/events.hpp"
#include "meeting/grpc_worker/offline.hpp"
#include "meeting/grpc_worker/streaming.hpp"
#include "tarvex_voice/global_client.hpp"
#include "telemetry.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::meeting::grpc_worker";

ReplaceableTask<MeetingWorkerTask>& task_slot() {
  static ReplaceableTask<MeetingWorkerTask> slot{MeetingWorkerTask(meeting_grpc_worker_run)};
  return slot;
}

// Longer settings are cut to this, so that every deadline computed from them
// stays representable on the clocks.
constexpr std::chrono::hours kLongestSetting(24 * 365 * 100);

template <class Duration>
Duration env_duration(const char* name, Duration fallback) {
  auto v = env_plain_decimal(name);
  if (!v) return fallback;
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::duration_cast<Duration>(kLongestSetting).count());
  return Duration(static_cast<typename Duration::rep>(std::min(*v, kMax)));
}

}  // namespace

std::optional<std::uint64_t> env_plain_decimal(const char* name, std::uint64_t max) {
  auto value = env_utf8(name);
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

MeetingStreamConfig meeting_stream_config_from_env() {
  MeetingStreamConfig c;
  c.end_of_transcript_timeout = env_duration("TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", c.end_of_transcript_timeout);
  read_shared_stream_settings(c, [](const char* name, auto fallback) { return env_duration(name, fallback); });
  c.offline_poll_interval = env_duration("TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", c.offline_poll_interval);
  c.offline_poll_max_interval = env_duration("TARVEX_VOICE_OFFLINE_POLL_MAX_INTERVAL_MS", c.offline_poll_max_interval);
  c.offline_poll_timeout = env_duration("TARVEX_VOICE_OFFLINE_POLL_TIMEOUT_SECONDS", c.offline_poll_timeout);
  return c;
}

asio::awaitable<void> meeting_grpc_worker_run(MeetingWorkerSettings settings, EventSender events,
                                              Receiver<MeetingWorkerMessage> messages, Sender<WorkerDone> done) {
  (void)done;  // released when this task ends
  // Held in the task's frame, so a task dropped unfinished lowers it too.
  VoiceClientUser user;
  const MeetingStreamConfig config = meeting_stream_config_from_env();
  auto input = start_worker_bridge(std::move(messages), settings.offline);
  if (!input) {
    TLOG_ERROR(kTarget, input.error().message(), {{"session_id", settings.session_id}});
    send_meeting_state_update(events, settings.session_id, MeetingStatus::Error, std::nullopt, input.error().message());
    co_return;
  }
  if (settings.offline) {
    co_await run_offline_meeting(std::move(settings), config, std::move(events), std::move(*input));
    co_return;
  }
  co_await run_live_meeting(std::move(settings), config, std::move(events), std::move(*input));
}

void set_meeting_grpc_worker_task(MeetingWorkerTask task) { task_slot().replace(std::move(task)); }

Result<GrpcWorkerHandle<MeetingWorkerMessage>> spawn_transcript_grpc_worker(MeetingWorkerSettings settings,
                                                                            EventSender events,
                                                                            const WorkerThreadStarter& start_thread) {
  std::size_t capacity = settings.offline ? kWorkerMessageQueueCapacity : 0;
  std::string name = "transcript-grpc-worker-" + settings.session_id;
  return spawn_grpc_worker<MeetingWorkerSettings, MeetingWorkerMessage>(
      std::move(settings), std::move(events), task_slot().current(), capacity, std::move(name),
      "Failed to spawn transcript gRPC worker join thread: ", start_thread);
}

}  // namespace tarvex
