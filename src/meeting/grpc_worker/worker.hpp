#pragma once
// The meeting streaming worker as the sessions see it: its settings, its
// messages, its tuning from the environment, its spawn function and its task
// entry point.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event_sender.hpp"
#include "../../worker.hpp"  // the generic worker pieces; "worker.hpp" alone would be this file

namespace tarvex {

// What a session hands to the worker at start.
struct MeetingWorkerSettings {
  // The number of Audio messages the session will send, when it knows it (a
  // replay); only for upload progress.
  std::optional<std::uint64_t> expected_chunks;
  std::string grpc_url;
  std::string token;
  std::string session_id;
  std::string user_id;
  std::optional<std::string> user_people_id;
  std::optional<std::vector<TranscriptPerson>> people;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  OtelCarrier otel_carrier;
  // True for a replay's upload: the session's channel is bounded, so a replay
  // waits for the upload instead of racing ahead of it.
  bool offline = false;
};

// One synced chunk: the processed tracks as 16 kHz mono 16-bit little-endian
// PCM, and the chunk's number (the sync_chunk event's sequence_id).
struct MeetingWorkerAudio {
  std::vector<std::uint8_t> mic_pcm;
  std::vector<std::uint8_t> system_pcm;
  std::uint64_t sequence_id = 0;
  bool operator==(const MeetingWorkerAudio&) const = default;
};

// No more audio will follow.
struct MeetingWorkerEndOfStream {
  bool operator==(const MeetingWorkerEndOfStream&) const = default;
};

// A MeetingConfigUpdate command's people and speaker cues.
struct MeetingWorkerConfigUpdate {
  std::optional<std::vector<TranscriptPerson>> people;
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
  bool operator==(const MeetingWorkerConfigUpdate&) const = default;
};

// The attendees a meeting analysis saw speaking, and the session time (s) it saw them at.
struct MeetingWorkerSpeakingAttendees {
  std::vector<std::string> names;
  double time = 0;
  bool operator==(const MeetingWorkerSpeakingAttendees&) const = default;
};

using MeetingWorkerMessage = std::variant<MeetingWorkerAudio, MeetingWorkerEndOfStream, MeetingWorkerConfigUpdate,
                                          MeetingWorkerSpeakingAttendees>;

using MeetingWorkerTask = GrpcWorkerTask<MeetingWorkerSettings, MeetingWorkerMessage>;

// The worker's tuning, read from the environment when its task begins.
struct MeetingStreamConfig {
  std::chrono::seconds end_of_transcript_timeout{30};
  std::chrono::seconds connect_timeout{5};
  std::chrono::milliseconds ping_interval{3000};
  std::chrono::milliseconds keepalive_interval{10000};
  std::chrono::milliseconds keepalive_timeout{1000};
  std::uint32_t reconnect_max_attempts = 10;
  std::chrono::milliseconds reconnect_backoff{200};
  std::uint64_t reconnect_buffer_max_chunks = 200;
  std::chrono::milliseconds offline_poll_interval{500};
  std::chrono::milliseconds offline_poll_max_interval{2000};
  std::chrono::seconds offline_poll_timeout{1800};
  bool operator==(const MeetingStreamConfig&) const = default;
};

// A variable holding a plain decimal (digits, one optional leading "+") that
// fits in `max`; nullopt for anything else, an unset or non-UTF-8 one included.
std::optional<std::uint64_t> env_plain_decimal(const char* name, std::uint64_t max = UINT64_MAX);

// The tuning the meeting and dictation workers share, from the same variables
// into either's config; `duration(name, fallback)` reads one duration with
// the worker's own bound.
template <class Config, class ReadDuration>
void read_shared_stream_settings(Config& c, ReadDuration duration) {
  c.connect_timeout = duration("TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", c.connect_timeout);
  auto ping = duration("TARVEX_VOICE_PING_INTERVAL_MS", std::chrono::milliseconds(0));
  if (ping.count() == 0) ping = duration("TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", std::chrono::milliseconds(0));
  if (ping.count() != 0) c.ping_interval = ping;
  // 0 would have the connection ping without pause and give each ping (the
  // heartbeat's too) no time for its answer: it counts as unset.
  auto keepalive = [&](const char* name, std::chrono::milliseconds fallback) {
    auto v = duration(name, std::chrono::milliseconds(0));
    return v.count() != 0 ? v : fallback;
  };
  c.keepalive_interval = keepalive("TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", c.keepalive_interval);
  c.keepalive_timeout = keepalive("TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", c.keepalive_timeout);
  c.reconnect_max_attempts = static_cast<std::uint32_t>(
      env_plain_decimal("TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", UINT32_MAX).value_or(c.reconnect_max_attempts));
  c.reconnect_backoff = duration("TARVEX_VOICE_RECONNECT_BACKOFF_MS", c.reconnect_backoff);
  c.reconnect_buffer_max_chunks =
      env_plain_decimal("TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS").value_or(c.reconnect_buffer_max_chunks);
}

// Every key is optional and an invalid value silently gives the default. A
// ping interval or keep-alive setting of 0 counts as invalid too.
MeetingStreamConfig meeting_stream_config_from_env();

// The worker task: counts itself a user of the speech client for as long as
// it exists, reads its tuning, bridges the session's messages into its own
// queue and runs the live stream (or, offline, the upload) until its last
// event.
asio::awaitable<void> meeting_grpc_worker_run(MeetingWorkerSettings settings, EventSender events,
                                              Receiver<MeetingWorkerMessage> messages, Sender<WorkerDone> done);

// Replaces the task body that spawn_transcript_grpc_worker starts (tests); an
// empty function restores meeting_grpc_worker_run. Workers already started
// keep the body they were started with.
void set_meeting_grpc_worker_task(MeetingWorkerTask task);

// Starts the meeting worker task and its join thread
// "transcript-grpc-worker-<session id>". The message channel is bounded to
// kWorkerMessageQueueCapacity when `offline` is set. Error:
// "Failed to spawn transcript gRPC worker join thread: <reason>".
Result<GrpcWorkerHandle<MeetingWorkerMessage>> spawn_transcript_grpc_worker(
    MeetingWorkerSettings settings, EventSender events, const WorkerThreadStarter& start_thread = start_named_thread);

}  // namespace tarvex
