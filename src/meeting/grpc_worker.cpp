#include "meeting/grpc_worker.hpp"

#include <asio/use_awaitable.hpp>
#include <mutex>

#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::meeting::grpc_worker";

std::mutex g_task_mu;
MeetingWorkerTask& task_slot() {
  static MeetingWorkerTask task;
  return task;
}

MeetingWorkerTask current_task() {
  std::lock_guard lk(g_task_mu);
  if (task_slot()) return task_slot();
  return MeetingWorkerTask(meeting_grpc_worker_run);
}
}  // namespace

asio::awaitable<void> meeting_grpc_worker_run(MeetingWorkerSettings settings, EventSender events,
                                              Receiver<MeetingWorkerMessage> messages, Sender<WorkerDone> done) {
  (void)events;
  (void)done;  // released when this task ends
  auto input = start_worker_bridge(std::move(messages), settings.offline);
  if (!input) {
    TLOG_ERROR(kTarget, input.error().message(), {{"session_id", settings.session_id}});
    co_return;
  }
  while (auto message = co_await input->async_recv(asio::use_awaitable)) {
    if (std::holds_alternative<MeetingWorkerEndOfStream>(*message)) break;
  }
  TLOG_DEBUG(kTarget, "Meeting worker input ended", {{"session_id", settings.session_id}});
}

void set_meeting_grpc_worker_task(MeetingWorkerTask task) {
  std::lock_guard lk(g_task_mu);
  task_slot() = std::move(task);
}

Result<GrpcWorkerHandle<MeetingWorkerMessage>> spawn_transcript_grpc_worker(MeetingWorkerSettings settings,
                                                                            EventSender events,
                                                                            const WorkerThreadStarter& start_thread) {
  std::size_t capacity = settings.offline ? kWorkerMessageQueueCapacity : 0;
  std::string name = "transcript-grpc-worker-" + settings.session_id;
  return spawn_grpc_worker<MeetingWorkerSettings, MeetingWorkerMessage>(
      std::move(settings), std::move(events), current_task(), capacity, std::move(name),
      "Failed to spawn transcript gRPC worker join thread: ", start_thread);
}

}  // namespace tarvex
