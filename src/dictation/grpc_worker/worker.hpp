#pragma once
// The dictation streaming worker as the dictation session sees it: its
// settings, its messages, its tuning from the environment, its spawn function,
// its task (the connection loop) and the one operation that emits its events.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/event_sender.hpp"
#include "../../worker.hpp"  // the generic worker pieces; "worker.hpp" alone would be this file

namespace tarvex {

// What the session hands to the worker at start.
struct DictationWorkerSettings {
  std::string session_id{};
  std::string grpc_url{};
  std::string token{};
  std::vector<std::string> languages{};
  std::vector<std::string> hot_words{};
  std::optional<DictationMode> mode{};
  std::optional<DictationContext> context{};
  std::optional<UserContext> user_context{};
  bool enable_resumption = false;
  OtelCarrier otel_carrier{};
};

// One message from the session: Audio, one 64 ms frame as 16 kHz mono 16-bit
// little-endian PCM (1024 samples, 2048 bytes) with the frame's number (the
// mic_chunk event's sequence_id); or EndOfStream, no more audio will follow,
// and the session then waits for the worker's end. (A kind and its fields
// rather than a variant: g++ 12 misreads a two-alternative variant of this
// size as used uninitialized wherever it is moved out of a channel.)
struct DictationWorkerMessage {
  enum class Kind { Audio, EndOfStream };
  Kind kind = Kind::Audio;
  std::vector<std::uint8_t> pcm{};  // Audio only
  std::uint64_t sequence_id = 0;    // Audio only

  static DictationWorkerMessage audio(std::vector<std::uint8_t> pcm, std::uint64_t sequence_id) {
    return {Kind::Audio, std::move(pcm), sequence_id};
  }
  static DictationWorkerMessage end_of_stream() { return {Kind::EndOfStream, {}, 0}; }
  bool operator==(const DictationWorkerMessage&) const = default;
};

using DictationWorkerTask = GrpcWorkerTask<DictationWorkerSettings, DictationWorkerMessage>;

// The worker's tuning, read from the environment when its task begins. A
// value beyond what a duration holds is kept as the largest one; no deadline
// the clocks can hold follows from it, so it means none.
struct DictationStreamConfig {
  std::chrono::seconds connect_timeout{5};
  std::chrono::milliseconds ping_interval{3000};
  std::chrono::milliseconds keepalive_interval{10000};
  std::chrono::milliseconds keepalive_timeout{1000};
  std::uint32_t reconnect_max_attempts = 10;
  std::chrono::milliseconds reconnect_backoff{200};
  std::uint64_t reconnect_buffer_max_chunks = 200;
  std::chrono::seconds end_of_stream_timeout{30};
  bool operator==(const DictationStreamConfig&) const = default;
};

// Every key is optional: plain decimals (digits, one optional leading "+")
// that fit the field; anything else silently gives the default. A ping
// interval of 0 cannot pace a heartbeat and counts as invalid too.
DictationStreamConfig dictation_stream_config_from_env();

// Serializes one dictation_state_update and sends it; a closed event channel
// is ignored.
void send_dictation_state_update(EventSender& events, const std::string& session_id, DictationStatus status,
                                 std::optional<TranscriptSnapshot> state = std::nullopt,
                                 std::optional<std::string> result_text = std::nullopt,
                                 std::optional<std::string> error = std::nullopt);

// The worker task: counts itself a user of the speech client for as long as
// it exists, reads its tuning, bridges the session's messages into its own
// queue, then connects, streams and reconnects until its one "completed" or
// "error" event.
asio::awaitable<void> dictation_grpc_worker_run(DictationWorkerSettings settings, EventSender events,
                                                Receiver<DictationWorkerMessage> messages, Sender<WorkerDone> done);

// Replaces the task body that spawn_dictation_grpc_worker starts (tests); an
// empty function restores dictation_grpc_worker_run.
void set_dictation_grpc_worker_task(DictationWorkerTask task);

// Starts the dictation worker task with an unbounded message channel and its
// join thread "dictation-grpc-worker-<session id>"; the task runs only once
// that thread does. Error: "Failed to spawn dictation gRPC worker join
// thread: <reason>", and the task never ran.
Result<GrpcWorkerHandle<DictationWorkerMessage>> spawn_dictation_grpc_worker(
    DictationWorkerSettings settings, EventSender events, const WorkerThreadStarter& start_thread = start_named_thread);

}  // namespace tarvex
