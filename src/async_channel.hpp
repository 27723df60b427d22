#pragma once
// Channel from plain threads into a task on the shared runtime. Senders are
// plain threads: a send on a full bounded channel blocks the sending thread,
// which must never be one of the runtime's own. The one receiving task waits
// with `co_await rx.async_recv(asio::use_awaitable)` without holding a runtime
// thread; the wait supports per-operation cancellation (for example the losing
// side of an awaitable `||`), which ends it with `operation_aborted`.
//
// Senders are counted as in channel.hpp: when the last one is gone the
// receiver gets nullopt once the queue is empty; when the receiver is gone
// every send fails and hands the value back.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "channel.hpp"

namespace tarvex {

namespace detail {
template <class T>
struct AsyncChannelCore {
  std::mutex mu;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The parked receive, if any, and its number; a cancellation only removes
  // the wait it was installed for. Always called outside the lock.
  std::move_only_function<void(std::error_code, std::optional<T>)> waiter;
  std::uint64_t waiter_id = 0;

  // Takes the parked receive out under the lock.
  auto take_waiter() {
    auto w = std::move(waiter);
    waiter = nullptr;
    return w;
  }
};
}  // namespace detail

template <class T>
class AsyncSender {
 public:
  AsyncSender() = default;
  explicit AsyncSender(std::shared_ptr<detail::AsyncChannelCore<T>> c) : core_(std::move(c)) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  AsyncSender(const AsyncSender& o) : AsyncSender(o.core_) {}
  AsyncSender(AsyncSender&& o) noexcept : core_(std::move(o.core_)) {}
  AsyncSender& operator=(AsyncSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~AsyncSender() { reset(); }

  void reset() {
    if (!core_) return;
    decltype(core_->take_waiter()) waiter;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0 && core_->queue.empty()) waiter = core_->take_waiter();
    }
    if (waiter) waiter(std::error_code{}, std::nullopt);
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Blocks the calling thread while a bounded channel is full.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lk(core_->mu);
    if (core_->capacity != 0)
      core_->not_full.wait(lk, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
    return deliver(lk, std::move(value));
  }

  // Never blocks; fails when full or when the receiver is gone.
  std::expected<void, T> try_send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lk(core_->mu);
    if (core_->capacity != 0 && core_->queue.size() >= core_->capacity) return std::unexpected(std::move(value));
    return deliver(lk, std::move(value));
  }

 private:
  std::expected<void, T> deliver(std::unique_lock<std::mutex>& lk, T value) {
    if (!core_->receiver_alive) return std::unexpected(std::move(value));
    if (core_->waiter) {
      // A parked receive means the queue is empty: hand the value over.
      auto waiter = core_->take_waiter();
      lk.unlock();
      waiter(std::error_code{}, std::optional<T>(std::move(value)));
      return {};
    }
    core_->queue.push_back(std::move(value));
    return {};
  }

  std::shared_ptr<detail::AsyncChannelCore<T>> core_;
};

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  explicit AsyncReceiver(std::shared_ptr<detail::AsyncChannelCore<T>> c) : core_(std::move(c)) {}
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  AsyncReceiver(AsyncReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~AsyncReceiver() { reset(); }

  // Releases the receiving end: queued values are dropped, senders fail.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      core_->not_full.notify_all();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Completes with (error_code, optional<T>): a value, or nullopt when every
  // sender is gone and nothing is queued. The completion runs on the handler's
  // associated executor. One receive at a time.
  template <class CompletionToken>
  auto async_recv(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [core = core_](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto complete = [ex](auto h, std::error_code ec, std::optional<T> v) {
            asio::post(ex, [h = std::move(h), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
          };
          if (!core) {
            complete(std::move(handler), std::error_code{}, std::nullopt);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(core->mu);
          if (!core->queue.empty() || core->senders == 0) {
            std::optional<T> v;
            if (!core->queue.empty()) {
              v.emplace(std::move(core->queue.front()));
              core->queue.pop_front();
              core->not_full.notify_one();
            }
            lk.unlock();
            complete(std::move(handler), std::error_code{}, std::move(v));
            return;
          }
          const std::uint64_t id = ++core->waiter_id;
          core->waiter = [complete, h = std::move(handler)](std::error_code ec, std::optional<T> v) mutable {
            complete(std::move(h), ec, std::move(v));
          };
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<detail::AsyncChannelCore<T>>(core), id](asio::cancellation_type) {
              auto c = weak.lock();
              if (!c) return;
              decltype(c->take_waiter()) waiter;
              {
                std::lock_guard lk(c->mu);
                if (c->waiter && c->waiter_id == id) waiter = c->take_waiter();
              }
              if (waiter) waiter(asio::error::operation_aborted, std::nullopt);
            });
          }
        },
        token);
  }

  // Never blocks. A value taken here frees a place for a blocked sender.
  std::pair<RecvStatus, std::optional<T>> try_recv() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::lock_guard lk(core_->mu);
    if (core_->queue.empty())
      return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->not_full.notify_one();
    return {RecvStatus::Value, std::move(v)};
  }

  std::size_t pending() const {
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

 private:
  std::shared_ptr<detail::AsyncChannelCore<T>> core_;
};

// capacity 0: unbounded.
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::AsyncChannelCore<T>>();
  core->capacity = capacity;
  return {AsyncSender<T>(core), AsyncReceiver<T>(core)};
}

}  // namespace tarvex
