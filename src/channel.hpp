#pragma once
// Multi-producer, single-consumer channel between threads, unbounded or bounded.
// Senders are counted: when the last one is gone the receiver sees the channel
// closed once it is empty; when the receiver is gone every send fails and hands
// the value back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "channel_handles.hpp"

namespace tarvex {

enum class RecvStatus { Value, Timeout, Empty, Disconnected };

// Back-pressure for a producer that must not block inside its send: a
// simulated device's callback hands each buffer to a recorder's unbounded
// channel. The device runs the callback with a watch current, every channel
// sent into is noted, and the device then waits, outside the callback, until
// those channels' receivers have caught up.
class SendWatch {
 public:
  // Makes the watch current on this thread while it lives.
  class Scope {
   public:
    explicit Scope(SendWatch* watch);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    SendWatch* previous_;
  };

  // Values queued in the fullest channel noted so far; a channel whose
  // receiver is gone counts as empty.
  std::size_t max_pending() {
    std::lock_guard lk(mu_);
    std::size_t most = 0;
    for (auto& c : channels_)
      if (auto core = c.core.lock()) most = std::max(most, c.pending(core.get()));
    return most;
  }

  void note(const std::shared_ptr<void>& core, std::size_t (*pending)(void*)) {
    std::lock_guard lk(mu_);
    for (auto& c : channels_)
      if (!c.core.owner_before(core) && !core.owner_before(c.core)) return;
    std::erase_if(channels_, [](const Noted& c) { return c.core.expired(); });
    channels_.push_back({core, pending});
  }

  static SendWatch*& current() {
    thread_local SendWatch* watch = nullptr;
    return watch;
  }

 private:
  struct Noted {
    std::weak_ptr<void> core;
    std::size_t (*pending)(void*);
  };
  std::mutex mu_;
  std::vector<Noted> channels_;
};

inline SendWatch::Scope::Scope(SendWatch* watch) : previous_(std::exchange(current(), watch)) {}
inline SendWatch::Scope::~Scope() { current() = previous_; }

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // by a ChannelCloser: as if every sender were gone

  bool ended() const { return senders == 0 || closed; }

  void drop_sender() {
    std::lock_guard lk(mu);
    if (--senders == 0) not_empty.notify_all();
  }

  static std::size_t pending_of(void* self) {
    auto* core = static_cast<ChannelCore*>(self);
    std::lock_guard lk(core->mu);
    return core->receiver_alive ? core->queue.size() : 0;
  }
};

template <class T>
void note_send(const std::shared_ptr<ChannelCore<T>>& core) {
  if (auto* watch = SendWatch::current()) watch->note(core, &ChannelCore<T>::pending_of);
}
}  // namespace detail

// Ends a channel from outside its senders (a stop asked for by someone who
// sends nothing): the receiver sees the channel closed once it has taken what
// is queued, and every later send fails. It does not count as a sender.
template <class T>
class ChannelCloser {
 public:
  ChannelCloser() = default;
  explicit ChannelCloser(const std::shared_ptr<detail::ChannelCore<T>>& core) : core_(core) {}

  void close() {
    auto core = core_.lock();
    if (!core) return;
    std::lock_guard lk(core->mu);
    core->closed = true;
    core->not_empty.notify_all();
  }

 private:
  std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Sender : public detail::SenderHandle<detail::ChannelCore<T>> {
  using Base = detail::SenderHandle<detail::ChannelCore<T>>;
  using Base::core_;
  using Base::wait_for_room;

 public:
  using Base::Base;

  // Blocks while a bounded channel is full. Fails, giving the value back, when
  // the receiver is gone.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lk(core_->mu);
    wait_for_room(lk);
    if (!core_->receiver_alive || core_->closed) return std::unexpected(std::move(value));
    core_->queue.push_back(std::move(value));
    core_->not_empty.notify_one();
    lk.unlock();
    detail::note_send(core_);
    return {};
  }

  // Never blocks; fails when full or disconnected.
  std::expected<void, T> try_send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    {
      std::lock_guard lk(core_->mu);
      if (!core_->receiver_alive || core_->closed ||
          (core_->capacity != 0 && core_->queue.size() >= core_->capacity))
        return std::unexpected(std::move(value));
      core_->queue.push_back(std::move(value));
      core_->not_empty.notify_one();
    }
    detail::note_send(core_);
    return {};
  }

  // Values queued and not yet received.
  std::size_t pending() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive || core_->closed;
  }

  // A handle that can end the channel without keeping it open.
  ChannelCloser<T> closer() const { return ChannelCloser<T>(core_); }
};

template <class T>
class Receiver : public detail::ReceiverHandle<detail::ChannelCore<T>> {
  using Base = detail::ReceiverHandle<detail::ChannelCore<T>>;
  using Base::core_;

 public:
  using Base::Base;

  // Waits without limit; nullopt when every sender is gone and nothing is queued.
  // `taken`, when given, is set before the lock is released whenever a value
  // is taken, so that no observer sees the queue empty and the flag clear
  // while the value is in the receiver's hands.
  std::optional<T> recv(std::atomic<bool>* taken = nullptr) {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->not_empty.wait(lk, [&] { return !core_->queue.empty() || core_->ended(); });
    auto v = take(lk);
    if (v && taken) taken->store(true);
    return v;
  }

  // Waits until `deadline` (steady clock).
  std::pair<RecvStatus, std::optional<T>> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(core_->mu);
    bool ready = core_->not_empty.wait_until(lk, deadline, [&] { return !core_->queue.empty() || core_->ended(); });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = take(lk);
    if (!v) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Value, std::move(v)};
  }

  template <class Rep, class Period>
  std::pair<RecvStatus, std::optional<T>> recv_timeout(std::chrono::duration<Rep, Period> d) {
    return recv_deadline(std::chrono::steady_clock::now() + d);
  }

  // Never blocks.
  std::pair<RecvStatus, std::optional<T>> try_recv() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(core_->mu);
    if (core_->queue.empty()) return {core_->ended() ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    return {RecvStatus::Value, take(lk)};
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    if (core_->capacity != 0) core_->not_full.notify_one();
    return v;
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tarvex
