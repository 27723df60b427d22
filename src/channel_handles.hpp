#pragma once
// Ownership of a channel's two ends, shared by the thread channel
// (channel.hpp) and the async channel (async_channel.hpp). A core provides
// `mu`, `queue`, `capacity`, `not_full`, `senders` and `receiver_alive`, and
// `drop_sender()`, which releases one sender and, for the last one, wakes the
// receiver in its own way.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tarvex::detail {

// Copyable: every copy counts as one more sender.
template <class Core>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<Core> c) : core_(std::move(c)) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  SenderHandle(const SenderHandle& o) : SenderHandle(o.core_) {}
  SenderHandle(SenderHandle&& o) noexcept : core_(std::move(o.core_)) {}
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderHandle() { reset(); }

  // Releases this handle; the last release closes the channel.
  void reset() {
    if (!core_) return;
    core_->drop_sender();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 protected:
  // Under the lock: waits while a bounded channel is full and the receiver is there.
  void wait_for_room(std::unique_lock<std::mutex>& lk) {
    if (core_->capacity != 0)
      core_->not_full.wait(lk, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
  }

  std::shared_ptr<Core> core_;
};

// Move-only: there is one receiver.
template <class Core>
class ReceiverHandle {
 public:
  ReceiverHandle() = default;
  explicit ReceiverHandle(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;
  ReceiverHandle(ReceiverHandle&& o) noexcept : core_(std::move(o.core_)) {}
  ReceiverHandle& operator=(ReceiverHandle&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ReceiverHandle() { reset(); }

  // Releases the receiving end: queued values are dropped and senders fail.
  void reset() {
    if (!core_) return;
    decltype(core_->queue) dropped;  // destroyed outside the lock: a value may own a sender
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      core_->not_full.notify_all();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  std::size_t pending() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

 protected:
  std::shared_ptr<Core> core_;
};

}  // namespace tarvex::detail
