#pragma once
// The dictation streaming worker as the dictation session sees it: its
// configuration, its messages, its spawn function and its task entry point.
// The entry point here is a stand-in until the speech service client exists:
// it consumes messages until end of stream and ends.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/event_sender.hpp"
#include "worker.hpp"

namespace tarvex {

struct DictationWorkerConfig {
  std::string session_id;
};

// One message from the dictation session: a block of 16 kHz 16-bit
// microphone audio, or the end of the stream. (A plain record rather than a
// two-member variant, which g++ 12 misreports as used uninitialized when moved
// through a channel.)
struct DictationWorkerMessage {
  std::vector<std::int16_t> samples;
  std::uint64_t timestamp_ns = 0;
  bool end_of_stream = false;
};

using DictationWorkerTask = GrpcWorkerTask<DictationWorkerConfig, DictationWorkerMessage>;

// The worker task. Starts its unbounded bridge, then reads until end of stream
// or until every sender is gone.
asio::awaitable<void> dictation_grpc_worker_run(DictationWorkerConfig config, EventSender events,
                                                Receiver<DictationWorkerMessage> messages, Sender<WorkerDone> done);

// Replaces the task body that spawn_dictation_grpc_worker starts (tests); an
// empty function restores dictation_grpc_worker_run.
void set_dictation_grpc_worker_task(DictationWorkerTask task);

// Starts the dictation worker task with an unbounded message channel and its
// join thread "dictation-grpc-worker-<session id>". Error:
// "Failed to spawn dictation gRPC worker join thread: <reason>".
Result<GrpcWorkerHandle<DictationWorkerMessage>> spawn_dictation_grpc_worker(
    DictationWorkerConfig config, EventSender events, const WorkerThreadStarter& start_thread = start_named_thread);

}  // namespace tarvex
