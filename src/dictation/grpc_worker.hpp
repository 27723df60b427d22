#pragma once
// The dictation streaming worker as the dictation session sees it: its
// settings, its messages, its spawn function and its task entry point.
// The entry point here is a stand-in until the speech service client exists:
// it consumes messages until end of stream and ends.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event_sender.hpp"
#include "worker.hpp"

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

// The worker task. Starts its unbounded bridge, then reads until end of stream
// or until every sender is gone.
asio::awaitable<void> dictation_grpc_worker_run(DictationWorkerSettings settings, EventSender events,
                                                Receiver<DictationWorkerMessage> messages, Sender<WorkerDone> done);

// Replaces the task body that spawn_dictation_grpc_worker starts (tests); an
// empty function restores dictation_grpc_worker_run.
void set_dictation_grpc_worker_task(DictationWorkerTask task);

// Starts the dictation worker task with an unbounded message channel and its
// join thread "dictation-grpc-worker-<session id>". Error:
// "Failed to spawn dictation gRPC worker join thread: <reason>".
Result<GrpcWorkerHandle<DictationWorkerMessage>> spawn_dictation_grpc_worker(
    DictationWorkerSettings settings, EventSender events, const WorkerThreadStarter& start_thread = start_named_thread);

}  // namespace tarvex
