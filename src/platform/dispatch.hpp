#pragma once
// Dispatch stand-in: serial queues, asynchronous and synchronous work items,
// counting semaphores. Each queue runs its work in order on a thread of its
// own; the thread ends when the last reference to the queue is gone and the
// work already queued has run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvex::platform {

enum class DispatchQoS { Default, UserInitiated, UserInteractive, Utility, Background };

struct DispatchQueueImpl;
using dispatch_queue_t = std::shared_ptr<DispatchQueueImpl>;
using dispatch_block_t = std::function<void()>;

dispatch_queue_t dispatch_queue_create(std::string label, DispatchQoS qos = DispatchQoS::Default);
void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
// Runs `block` on the queue and waits for it. Called on the queue itself, it
// runs the block at once (where the real call would deadlock).
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);
std::string dispatch_queue_get_label(const dispatch_queue_t& queue);
DispatchQoS dispatch_queue_get_qos(const dispatch_queue_t& queue);
// The label of the queue running the calling thread; empty off any queue.
std::string dispatch_current_queue_label();

using dispatch_time_t = std::uint64_t;
constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~std::uint64_t{0};
// A point `delta_ns` after `when` (DISPATCH_TIME_NOW: now), on the monotonic clock.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns);

struct DispatchSemaphoreImpl;
using dispatch_semaphore_t = std::shared_ptr<DispatchSemaphoreImpl>;
dispatch_semaphore_t dispatch_semaphore_create(long value);
long dispatch_semaphore_signal(const dispatch_semaphore_t& sema);
// 0 when the semaphore was taken, non-zero on time-out.
long dispatch_semaphore_wait(const dispatch_semaphore_t& sema, dispatch_time_t timeout);

}  // namespace tarvex::platform
