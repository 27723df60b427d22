#include "async_channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace std::chrono_literals;

namespace {

class AsyncChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_app_runtime().has_value()); }
};

using testkit::eventually;

// The other side of a race with a receive. It finishes at once; given a
// sender, it first queues a send on the task's strand, which lands after the
// receive has parked but just after this side's own completion is queued, so
// the cancellation reaches the receive while its wake-up is still pending.
asio::awaitable<void> finish_now(AsyncSender<int>* tx, int value) {
  if (tx) asio::post(co_await asio::this_coro::executor, [tx, value] { EXPECT_TRUE(tx->try_send(value)); });
  co_return;
}

}  // namespace

TEST_F(AsyncChannelTest, TaskReceivesInOrderUntilEverySenderIsGone) {
  auto [tx, rx] = async_channel<int>();
  ASSERT_TRUE(tx.send(1));  // queued before the task waits
  std::promise<std::vector<int>> got;
  asio::co_spawn(
      app_runtime().io(),
      [rx = std::move(rx), &got]() mutable -> asio::awaitable<void> {
        std::vector<int> values;
        while (auto v = co_await rx.async_recv(asio::use_awaitable)) values.push_back(*v);
        got.set_value(values);
      },
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 2; i <= 200; ++i) {
      ASSERT_TRUE(tx.send(i));
      if (i % 50 == 0) std::this_thread::sleep_for(5ms);  // lets the task park in between
    }
  });
  producer.join();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  std::vector<int> expected;
  for (int i = 1; i <= 200; ++i) expected.push_back(i);
  EXPECT_EQ(future.get(), expected);
}

TEST_F(AsyncChannelTest, BoundedSendBlocksAtCapacityAndFailsWhenReceiverGoes) {
  auto [tx, rx] = async_channel<int>(4);
  std::atomic<int> accepted{0};
  std::atomic<bool> failed{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      if (!tx.send(i)) {
        failed = true;
        return;
      }
      ++accepted;
    }
  });
  ASSERT_TRUE(eventually([&] { return accepted == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(rx.try_recv().second, 0);  // frees one place
  ASSERT_TRUE(eventually([&] { return accepted == 5; }));
  rx.reset();
  producer.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(accepted, 5);
}

TEST_F(AsyncChannelTest, CancelledReceiveLosesNoValue) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = async_channel<int>();
  std::promise<std::pair<bool, std::optional<int>>> result;
  std::promise<void> timed_out;
  asio::co_spawn(
      app_runtime().io(),
      [rx = std::move(rx), &result, &timed_out]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (rx.async_recv(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        timed_out.set_value();
        auto second = co_await rx.async_recv(asio::use_awaitable);
        result.set_value({first.index() == 1, second});
      },
      asio::detached);
  ASSERT_EQ(timed_out.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(tx.send(7));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [timer_won, value] = future.get();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(value, 7);
}

// The receive loses to the other side of `||` while a value is on its way to
// it: the value must stay queued for the next receive, not vanish with the
// discarded result. The task runs on a strand, as a task that cancels its own
// waits on a multi-threaded runtime must.
TEST_F(AsyncChannelTest, ReceiveCancelledWhileAValueArrivesLeavesItQueued) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool queued_before_receive;  // else sent while the receive waits
  };
  for (const Case& c : {Case{"sent while waiting", false}, Case{"queued before the receive", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kRounds = 100;
    auto [tx, rx] = async_channel<int>();
    std::promise<std::vector<int>> got;
    asio::co_spawn(
        asio::make_strand(app_runtime().io()),
        [tx = std::move(tx), rx = std::move(rx), &got, queued = c.queued_before_receive]() mutable
        -> asio::awaitable<void> {
          std::vector<int> values;
          for (int i = 0; i < kRounds; ++i) {
            std::optional<int> received;
            if (queued) {
              EXPECT_TRUE(tx.try_send(i));
              // The other side goes first so that its completion is queued
              // before the receive's.
              auto r = co_await (finish_now(nullptr, i) || rx.async_recv(asio::use_awaitable));
              if (r.index() == 1) received = std::get<1>(r);
            } else {
              auto r = co_await (rx.async_recv(asio::use_awaitable) || finish_now(&tx, i));
              if (r.index() == 0) received = std::get<0>(r);
            }
            if (received) values.push_back(*received);
            // Whatever the receive did not deliver must still be queued.
            while (true) {
              auto [status, v] = rx.try_recv();
              if (status != RecvStatus::Value) break;
              values.push_back(*v);
            }
          }
          got.set_value(std::move(values));
        },
        asio::detached);
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    std::vector<int> expected;
    for (int i = 0; i < kRounds; ++i) expected.push_back(i);
    EXPECT_EQ(future.get(), expected);
  }
}

// Sends from a plain thread land at random moments relative to a short
// timeout on every wait; each value arrives exactly once, in order.
TEST_F(AsyncChannelTest, ReceiveRacingATimeoutLosesNoValue) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kValues = 2000;
  auto [tx, rx] = async_channel<int>();
  std::promise<std::vector<int>> got;
  asio::co_spawn(
      asio::make_strand(app_runtime().io()),
      [rx = std::move(rx), &got]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::vector<int> values;
        while (true) {
          timer.expires_after(std::chrono::microseconds(200 + 100 * (values.size() % 7)));
          auto r = co_await (rx.async_recv(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          if (r.index() != 0) continue;
          auto v = std::get<0>(r);
          if (!v) break;
          values.push_back(*v);
        }
        got.set_value(std::move(values));
      },
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(tx.send(i));
      std::this_thread::sleep_for(std::chrono::microseconds(100 + 97 * (i % 9)));
    }
  });
  producer.join();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  std::vector<int> expected;
  for (int i = 0; i < kValues; ++i) expected.push_back(i);
  EXPECT_EQ(future.get(), expected);
}
