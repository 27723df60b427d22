#pragma once
// Multi-producer, single-consumer channel between threads, unbounded or bounded.
// Senders are counted: when the last one is gone the receiver sees the channel
// closed once it is empty; when the receiver is gone every send fails and hands
// the value back.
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

#include "channel_handles.hpp"

namespace tarvex {

enum class RecvStatus { Value, Timeout, Empty, Disconnected };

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

  void drop_sender() {
    std::lock_guard lk(mu);
    if (--senders == 0) not_empty.notify_all();
  }
};
}  // namespace detail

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
    if (!core_->receiver_alive) return std::unexpected(std::move(value));
    core_->queue.push_back(std::move(value));
    core_->not_empty.notify_one();
    return {};
  }

  // Never blocks; fails when full or disconnected.
  std::expected<void, T> try_send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::lock_guard lk(core_->mu);
    if (!core_->receiver_alive || (core_->capacity != 0 && core_->queue.size() >= core_->capacity))
      return std::unexpected(std::move(value));
    core_->queue.push_back(std::move(value));
    core_->not_empty.notify_one();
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
    return !core_->receiver_alive;
  }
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
    core_->not_empty.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    auto v = take(lk);
    if (v && taken) taken->store(true);
    return v;
  }

  // Waits until `deadline` (steady clock).
  std::pair<RecvStatus, std::optional<T>> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(core_->mu);
    bool ready = core_->not_empty.wait_until(lk, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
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
    if (core_->queue.empty()) return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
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
