#include "platform/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace tarvex::platform;

TEST(Dispatch, SerialQueueRunsWorkInOrderOnItsOwnThread) {
  auto q = dispatch_queue_create("Recorder", DispatchQoS::UserInitiated);
  EXPECT_EQ(dispatch_queue_get_label(q), "Recorder");
  EXPECT_EQ(dispatch_queue_get_qos(q), DispatchQoS::UserInitiated);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> concurrent{0}, max_concurrent{0};
  for (int i = 0; i < 50; ++i)
    dispatch_async(q, [&, i] {
      int c = ++concurrent;
      max_concurrent = std::max(max_concurrent.load(), c);
      EXPECT_EQ(dispatch_current_queue_label(), "Recorder");
      std::lock_guard lk(mu);
      order.push_back(i);
      --concurrent;
    });
  dispatch_sync(q, [] {});  // drains what was queued before
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(max_concurrent.load(), 1);
  EXPECT_EQ(dispatch_current_queue_label(), "");
}

TEST(Dispatch, SyncFromTheQueueItselfRunsInline) {
  auto q = dispatch_queue_create("Recorder.recorderQueue");
  bool inner = false;
  dispatch_sync(q, [&] { dispatch_sync(q, [&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(Dispatch, QueuedWorkRunsAfterTheLastReferenceIsGone) {
  std::atomic<bool> ran{false};
  auto sema = dispatch_semaphore_create(0);
  {
    auto q = dispatch_queue_create("short-lived");
    dispatch_async(q, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ran = true;
      dispatch_semaphore_signal(sema);
    });
  }
  EXPECT_EQ(dispatch_semaphore_wait(sema, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
  EXPECT_TRUE(ran);
}

TEST(Dispatch, SemaphoreWaitTimesOutAndCounts) {
  auto s = dispatch_semaphore_create(1);
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 50'000'000)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  dispatch_semaphore_signal(s);
  dispatch_semaphore_signal(s);
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
}
