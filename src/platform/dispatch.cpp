#include "platform/dispatch.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "thread.hpp"

namespace tarvex::platform {
namespace {

thread_local const DispatchQueueImpl* t_current_queue = nullptr;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The queue's state lives in a core shared with its worker thread, so the
// worker outlives the last user reference until the queue is drained.
struct QueueCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<dispatch_block_t> work;
  bool closed = false;
};

struct DispatchQueueImpl {
  std::string label;
  DispatchQoS qos;
  std::shared_ptr<QueueCore> core = std::make_shared<QueueCore>();

  DispatchQueueImpl(std::string l, DispatchQoS q) : label(std::move(l)), qos(q) {}
  ~DispatchQueueImpl() {
    std::lock_guard lk(core->mu);
    core->closed = true;
    core->cv.notify_all();
  }
};

dispatch_queue_t dispatch_queue_create(std::string label, DispatchQoS qos) {
  auto q = std::make_shared<DispatchQueueImpl>(std::move(label), qos);
  // The worker holds the core and a plain pointer for the current-queue check
  // only; it never touches the DispatchQueueImpl itself.
  std::shared_ptr<QueueCore> core = q->core;
  const DispatchQueueImpl* id = q.get();
  auto h = spawn_thread("dispatch:" + q->label, [core, id] {
    t_current_queue = id;
    std::unique_lock lk(core->mu);
    for (;;) {
      core->cv.wait(lk, [&] { return !core->work.empty() || core->closed; });
      if (core->work.empty()) break;
      auto block = std::move(core->work.front());
      core->work.pop_front();
      lk.unlock();
      block();
      block = nullptr;
      lk.lock();
    }
  });
  if (!h) abort_thread("Failed to start dispatch queue thread: " + h.error());
  h->detach();
  return q;
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  std::lock_guard lk(queue->core->mu);
  queue->core->work.push_back(std::move(block));
  queue->core->cv.notify_all();
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
  if (t_current_queue == queue.get()) {
    block();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  dispatch_async(queue, [&] {
    block();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

std::string dispatch_queue_get_label(const dispatch_queue_t& queue) { return queue ? queue->label : std::string(); }
DispatchQoS dispatch_queue_get_qos(const dispatch_queue_t& queue) { return queue ? queue->qos : DispatchQoS::Default; }

std::string dispatch_current_queue_label() { return t_current_queue ? t_current_queue->label : std::string(); }

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns) {
  if (when == DISPATCH_TIME_FOREVER) return when;
  std::uint64_t base = when == DISPATCH_TIME_NOW ? steady_ns() : when;
  if (delta_ns < 0) return base > static_cast<std::uint64_t>(-delta_ns) ? base + delta_ns : 1;
  return base + static_cast<std::uint64_t>(delta_ns);
}

struct DispatchSemaphoreImpl {
  std::mutex mu;
  std::condition_variable cv;
  long value;
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  auto s = std::make_shared<DispatchSemaphoreImpl>();
  s->value = value;
  return s;
}

long dispatch_semaphore_signal(const dispatch_semaphore_t& sema) {
  std::lock_guard lk(sema->mu);
  ++sema->value;
  sema->cv.notify_one();
  return 0;
}

long dispatch_semaphore_wait(const dispatch_semaphore_t& sema, dispatch_time_t timeout) {
  std::unique_lock lk(sema->mu);
  auto ready = [&] { return sema->value > 0; };
  if (timeout == DISPATCH_TIME_FOREVER) {
    sema->cv.wait(lk, ready);
  } else {
    std::uint64_t now = steady_ns();
    auto left = std::chrono::nanoseconds(timeout > now ? timeout - now : 0);
    if (!sema->cv.wait_for(lk, left, ready)) return 1;
  }
  --sema->value;
  return 0;
}

}  // namespace tarvex::platform
