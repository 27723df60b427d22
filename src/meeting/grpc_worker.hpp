#pragma once
// The meeting streaming worker as the session threads see it: its
// configuration, its messages, its spawn function and its task entry point.
// The entry point here is a stand-in until the speech service client exists:
// it consumes messages until end of stream and ends.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event_sender.hpp"
#include "worker.hpp"

namespace tarvex {

struct MeetingWorkerConfig {
  std::string session_id;
  // Set by the replay session: the message channel is bounded so that a
  // replay waits for the worker instead of racing ahead.
  bool bounded_queue = false;
};

struct MeetingWorkerEndOfStream {};

// New people and speaker cues for the running worker.
struct MeetingWorkerConfigUpdate {
  MeetingConfigUpdate update;
};

// One synced chunk, 16-bit mono per track.
struct MeetingWorkerAudio {
  std::vector<std::int16_t> mic_samples;
  std::vector<std::int16_t> sys_samples;
  std::uint64_t timestamp_ns = 0;
};

using MeetingWorkerMessage = std::variant<MeetingWorkerEndOfStream, MeetingWorkerConfigUpdate, MeetingWorkerAudio>;

using MeetingWorkerTask = GrpcWorkerTask<MeetingWorkerConfig, MeetingWorkerMessage>;

// The worker task. Starts its bridge (bounded when `bounded_queue`), then reads
// until end of stream or until every sender is gone.
asio::awaitable<void> meeting_grpc_worker_run(MeetingWorkerConfig config, EventSender events,
                                              Receiver<MeetingWorkerMessage> messages, Sender<WorkerDone> done);

// Replaces the task body that spawn_transcript_grpc_worker starts (tests); an
// empty function restores meeting_grpc_worker_run. Workers already started
// keep the body they were started with.
void set_meeting_grpc_worker_task(MeetingWorkerTask task);

// Starts the meeting worker task and its join thread
// "transcript-grpc-worker-<session id>". The message channel is bounded to
// kWorkerMessageQueueCapacity when `bounded_queue` is set. Error:
// "Failed to spawn transcript gRPC worker join thread: <reason>".
Result<GrpcWorkerHandle<MeetingWorkerMessage>> spawn_transcript_grpc_worker(
    MeetingWorkerConfig config, EventSender events, const WorkerThreadStarter& start_thread = start_named_thread);

}  // namespace tarvex
