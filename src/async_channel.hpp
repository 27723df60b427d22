#pragma once
// Channel from plain threads into a task on the shared runtime. Senders are
// plain threads: a send on a full bounded channel blocks the sending thread,
// which must never be one of the runtime's own. The one receiving task waits
// with `co_await rx.async_recv(asio::use_awaitable)` without holding a runtime
// thread; the wait supports per-operation cancellation (for example the losing
// side of an awaitable `||`), which ends it with `operation_aborted`. A value
// leaves the queue only when the receive resumes, so a cancelled wait leaves
// it for the next receive even when it arrived during the cancellation. A task
// that cancels its waits needs a strand on the multi-threaded runtime
// (`co_spawn(asio::make_strand(...), ...)`): without one, the wait and the
// operation that cancels it can finish at the same moment on two threads, and
// `||` keeps only one of the two results.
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
#include "channel_handles.hpp"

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
  // The receive in progress (0: none) and whether it was cancelled; a
  // cancellation only affects the receive it was installed for. While that
  // receive waits for a value, `parked` schedules its resumption; always
  // called outside the lock. The resumed receive decides under the lock
  // between the cancellation and the queue's front.
  std::uint64_t recv_id = 0;
  std::uint64_t last_recv_id = 0;
  bool recv_cancelled = false;
  std::move_only_function<void()> parked;

  // Takes the parked receive out under the lock.
  auto take_parked() {
    auto w = std::move(parked);
    parked = nullptr;
    return w;
  }

  void drop_sender() {
    decltype(take_parked()) wake;
    {
      std::lock_guard lk(mu);
      if (--senders == 0 && queue.empty()) wake = take_parked();
    }
    if (wake) wake();
  }
};
}  // namespace detail

template <class T>
class AsyncSender : public detail::SenderHandle<detail::AsyncChannelCore<T>> {
  using Base = detail::SenderHandle<detail::AsyncChannelCore<T>>;
  using Base::core_;
  using Base::wait_for_room;

 public:
  using Base::Base;

  // Blocks the calling thread while a bounded channel is full.
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lk(core_->mu);
    wait_for_room(lk);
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
    // Even a parked receive takes the value from the queue when it resumes, so
    // a cancellation before then leaves it there.
    core_->queue.push_back(std::move(value));
    auto wake = core_->take_parked();
    lk.unlock();
    if (wake) wake();
    return {};
  }
};

template <class T>
class AsyncReceiver : public detail::ReceiverHandle<detail::AsyncChannelCore<T>> {
  using Base = detail::ReceiverHandle<detail::AsyncChannelCore<T>>;
  using Base::core_;

 public:
  using Base::Base;

  // Completes with (error_code, optional<T>): a value, or nullopt when every
  // sender is gone and nothing is queued. The completion runs on the handler's
  // associated executor. One receive at a time.
  template <class CompletionToken>
  auto async_recv(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [core = core_](auto handler) {
          if (!core) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}, std::nullopt); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(core->mu);
          const std::uint64_t id = ++core->last_recv_id;
          core->recv_id = id;
          core->recv_cancelled = false;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
              auto c = weak.lock();
              if (!c) return;
              decltype(c->take_parked()) wake;
              {
                std::lock_guard lk(c->mu);
                if (c->recv_id != id) return;  // already finished
                c->recv_cancelled = true;
                wake = c->take_parked();
              }
              if (wake) wake();
            });
          }
          if (core->queue.empty() && core->senders != 0) {
            park(core, std::move(handler), id);
            return;
          }
          lk.unlock();
          schedule(std::move(core), std::move(handler), id);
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

 private:
  using Core = detail::AsyncChannelCore<T>;

  // Under the lock. The parked receive holds the core weakly: whoever wakes it
  // holds the core.
  template <class Handler>
  static void park(const std::shared_ptr<Core>& core, Handler handler, std::uint64_t id) {
    core->parked = [weak = std::weak_ptr<Core>(core), h = std::move(handler), id]() mutable {
      if (auto c = weak.lock()) schedule(std::move(c), std::move(h), id);
    };
  }

  // Runs the resumption on the handler's executor.
  template <class Handler>
  static void schedule(std::shared_ptr<Core> core, Handler handler, std::uint64_t id) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [core = std::move(core), h = std::move(handler), id]() mutable {
      resume(std::move(core), std::move(h), id);
    });
  }

  template <class Handler>
  static void resume(std::shared_ptr<Core> core, Handler handler, std::uint64_t id) {
    std::unique_lock lk(core->mu);
    std::error_code ec;
    std::optional<T> v;
    if (core->recv_cancelled) {
      ec = asio::error::operation_aborted;
    } else if (!core->queue.empty()) {
      v.emplace(std::move(core->queue.front()));
      core->queue.pop_front();
      core->not_full.notify_one();
    } else if (core->senders != 0) {
      // The value went elsewhere (a try_recv, or the receiver's reset): wait
      // for the next one or for the last sender to go.
      park(core, std::move(handler), id);
      return;
    }
    core->recv_id = 0;
    lk.unlock();
    std::move(handler)(ec, std::move(v));
  }
};

// capacity 0: unbounded.
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::AsyncChannelCore<T>>();
  core->capacity = capacity;
  return {AsyncSender<T>(core), AsyncReceiver<T>(core)};
}

}  // namespace tarvex
