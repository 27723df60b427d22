#pragma once
// The pieces that join the streaming workers, which run as tasks on the shared
// runtime, to the plain session threads that feed them: the join thread whose
// life matches a task's, the bridge threads that move messages from a session's
// thread channel into the task's channel, and the generic launcher behind the
// meeting and dictation spawn functions.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <optional>
#include <cstdint>

#include "async_channel.hpp"
#include "channel.hpp"
#include "result.hpp"
#include "rpc/event_sender.hpp"
#include "runtime.hpp"
#include "thread.hpp"

namespace tarvex {

// The completion signal. A worker task holds the only sender of its
// completion channel (capacity 1) for its whole run; sending it, or releasing
// the sender at the task's end, wakes the join thread.
struct WorkerDone {};

// A task body that tests may replace; `fallback` serves while none is set.
// Tasks already started keep the body they were started with.
template <class Task>
class ReplaceableTask {
 public:
  explicit ReplaceableTask(Task fallback) : fallback_(std::move(fallback)) {}
  Task current() const {
    std::lock_guard lk(mu_);
    return replacement_ ? replacement_ : fallback_;
  }
  // An empty function restores the fallback.
  void replace(Task task) {
    std::lock_guard lk(mu_);
    replacement_ = std::move(task);
  }

 private:
  mutable std::mutex mu_;
  Task fallback_;
  Task replacement_{};
};

// Capacity of a worker message channel when its queue is bounded (replay).
inline constexpr std::size_t kWorkerMessageQueueCapacity = 128;
// Capacity of a task-side channel when bounded.
inline constexpr std::size_t kWorkerTaskQueueCapacity = 256;

// Body of a join thread: waits for one signal or for the sender's release.
void grpc_worker_join_run(Receiver<WorkerDone> done);

// Runs `entry`'s task detached on a strand of its own on `runtime`: a task
// that races its waits cancels the losers, which the task channel only allows
// on one.
void spawn_worker_task(AppRuntime& runtime, std::move_only_function<asio::awaitable<void>()> entry);

// Moves messages into a bounded task channel, blocking while it is full; ends
// when every sender of `from` is gone or when the task side has closed.
template <class T>
void bridge_bounded_run(Receiver<T> from, AsyncSender<T> to) {
  while (auto message = from.recv()) {
    if (!to.send(std::move(*message))) return;
  }
}

// Moves messages into an unbounded task channel; a message the closed task
// side cannot take is dropped. Ends when every sender of `from` is gone.
template <class T>
void bridge_unbounded_run(Receiver<T> from, AsyncSender<T> to) {
  while (auto message = from.recv()) {
    (void)to.send(std::move(*message));
  }
}

// For a worker task, early in its run: creates its task-side channel (bounded
// to kWorkerTaskQueueCapacity when `bounded`, else unbounded) and starts the
// detached, unnamed bridge thread that fills it from `messages`.
template <class T>
Result<AsyncReceiver<T>> start_worker_bridge(Receiver<T> messages, bool bounded) {
  auto [tx, rx] = async_channel<T>(bounded ? kWorkerTaskQueueCapacity : 0);
  auto thread = spawn_thread("", [messages = std::move(messages), tx = std::move(tx), bounded]() mutable {
    if (bounded) bridge_bounded_run(std::move(messages), std::move(tx));
    else bridge_unbounded_run(std::move(messages), std::move(tx));
  });
  if (!thread) return fail("Failed to spawn worker bridge thread: " + thread.error());
  thread->detach();
  return std::move(rx);
}

// What a spawn function hands back: the sending end of the worker message
// channel and the handle of the join thread (joining waits for the task's end).
template <class Message>
struct GrpcWorkerHandle {
  Sender<Message> sender;
  JoinHandle<void> join;
};

// A worker task body: configuration, events, the receiving end of the worker
// message channel and the completion sender.
template <class Config, class Message>
using GrpcWorkerTask =
    std::function<asio::awaitable<void>(Config, EventSender, Receiver<Message>, Sender<WorkerDone>)>;

// Starts a thread with a name; tests substitute one that fails.
using WorkerThreadStarter =
    std::function<std::expected<JoinHandle<void>, std::string>(std::string name, std::function<void()> body)>;
std::expected<JoinHandle<void>, std::string> start_named_thread(std::string name, std::function<void()> body);

// The launcher shared by the meeting and dictation members:
//  1. the worker message channel (bounded to `queue_capacity`, 0: unbounded);
//  2. the shared runtime (the calling thread aborts when it was never built);
//  3. the completion channel (capacity 1);
//  4. the task, detached on the runtime once its join thread runs;
//  5. the join thread named `thread_name`;
//  6. on a thread start failure the task is dropped before it ever ran, which
//     releases everything moved into it, and the error is
//     `failure_prefix` + the reason.
// Holding the task back until step 5 has succeeded is what "aborting" it
// amounts to: it can never have run when the join thread fails to start.
template <class Config, class Message>
Result<GrpcWorkerHandle<Message>> spawn_grpc_worker(Config config, EventSender events,
                                                    GrpcWorkerTask<Config, Message> task, std::size_t queue_capacity,
                                                    std::string thread_name, std::string_view failure_prefix,
                                                    const WorkerThreadStarter& start_thread = start_named_thread) {
  auto [message_tx, message_rx] =
      queue_capacity != 0 ? bounded_channel<Message>(queue_capacity) : channel<Message>();
  AppRuntime& runtime = app_runtime();
  auto [done_tx, done_rx] = bounded_channel<WorkerDone>(1);

  auto entry = [task = std::move(task), config = std::move(config), events = std::move(events),
                messages = std::move(message_rx), done = std::move(done_tx)]() mutable -> asio::awaitable<void> {
    co_await task(std::move(config), std::move(events), std::move(messages), std::move(done));
  };

  // std::function needs a copyable body; the receiver is shared with it.
  auto join_rx = std::make_shared<Receiver<WorkerDone>>(std::move(done_rx));
  auto join = start_thread(std::move(thread_name), [join_rx] { grpc_worker_join_run(std::move(*join_rx)); });
  if (!join) {
    message_tx.reset();
    return fail(std::string(failure_prefix) + join.error());
  }
  join_rx.reset();
  spawn_worker_task(runtime, std::move(entry));
  return GrpcWorkerHandle<Message>{std::move(message_tx), std::move(*join)};
}

}  // namespace tarvex

namespace tarvex {

// The dictation session's file writer thread: writes every sample list it
// receives with the writer chosen for `output_path` (none: a discarding sink),
// finishes the file when every sender is gone, and returns the first error,
// naming the file ("Failed to write audio output <path>: <reason>", or
// "create" when it could not be made). A writer that fails leaves what the
// disk holds of its file whole, and its channel closed.
Result<> dictation_audio_writer_run(Receiver<std::vector<std::int16_t>> samples, std::optional<std::string> output_path);

}  // namespace tarvex
