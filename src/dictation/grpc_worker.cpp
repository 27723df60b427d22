#include "dictation/grpc_worker.hpp"

#include <asio/use_awaitable.hpp>
#include <mutex>

#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::dictation::grpc_worker";

std::mutex g_task_mu;
DictationWorkerTask& task_slot() {
  static DictationWorkerTask task;
  return task;
}

DictationWorkerTask current_task() {
  std::lock_guard lk(g_task_mu);
  if (task_slot()) return task_slot();
  return DictationWorkerTask(dictation_grpc_worker_run);
}
}  // namespace

asio::awaitable<void> dictation_grpc_worker_run(DictationWorkerSettings settings, EventSender events,
                                                Receiver<DictationWorkerMessage> messages, Sender<WorkerDone> done) {
  (void)events;
  (void)done;  // released when this task ends
  auto input = start_worker_bridge(std::move(messages), false);
  if (!input) {
    TLOG_ERROR(kTarget, input.error().message(), {{"session_id", settings.session_id}});
    co_return;
  }
  while (auto message = co_await input->async_recv(asio::use_awaitable)) {
    if (message->kind == DictationWorkerMessage::Kind::EndOfStream) break;
  }
  TLOG_DEBUG(kTarget, "Dictation worker input ended", {{"session_id", settings.session_id}});
}

void set_dictation_grpc_worker_task(DictationWorkerTask task) {
  std::lock_guard lk(g_task_mu);
  task_slot() = std::move(task);
}

Result<GrpcWorkerHandle<DictationWorkerMessage>> spawn_dictation_grpc_worker(DictationWorkerSettings settings,
                                                                             EventSender events,
                                                                             const WorkerThreadStarter& start_thread) {
  std::string name = "dictation-grpc-worker-" + settings.session_id;
  return spawn_grpc_worker<DictationWorkerSettings, DictationWorkerMessage>(
      std::move(settings), std::move(events), current_task(), 0, std::move(name),
      "Failed to spawn dictation gRPC worker join thread: ", start_thread);
}

}  // namespace tarvex
