#include "channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarvex;
using namespace std::chrono_literals;

TEST(Channel, ClosesWhenLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  tx.reset();
  ASSERT_TRUE(tx2.send(2));
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsAndReturnsValueWhenReceiverGone) {
  auto [tx, rx] = channel<std::string>();
  rx.reset();
  auto r = tx.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lost");
}

TEST(Channel, TimedReceiveTimesOutThenDisconnects) {
  auto [tx, rx] = channel<int>();
  auto [st, v] = rx.recv_timeout(20ms);
  EXPECT_EQ(st, RecvStatus::Timeout);
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Empty);
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(20ms).first, RecvStatus::Disconnected);
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Disconnected);
}

TEST(Channel, BoundedBlocksAtCapacityUntilReceived) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx]() mutable {
    (void)tx.send(3);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, BoundedSenderWakesWhenReceiverDropped) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread t([&] { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(30ms);
  rx.reset();
  t.join();
}

// A closer ends the channel for a receiver blocked in its wait, after what
// was queued, while the senders are still there; it never keeps it open.
TEST(Channel, CloserEndsTheChannelWithoutBeingASender) {
  auto [tx, rx] = channel<int>();
  auto closer = tx.closer();
  ASSERT_TRUE(tx.send(1));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    closer.close();
  });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_timeout(10s).first, RecvStatus::Disconnected);
  t.join();
  EXPECT_EQ(rx.try_recv().first, RecvStatus::Disconnected);
  auto refused = tx.send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 2);
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_TRUE(tx.is_disconnected());

  auto [tx2, rx2] = channel<int>();
  auto unused = tx2.closer();
  tx2.reset();
  EXPECT_EQ(rx2.recv(), std::nullopt) << "the closer kept the channel open";
  rx2.reset();
  unused.close();  // the channel is gone: nothing to do
}

TEST(SendWatch, SeesTheFullestChannelSentIntoWhileCurrent) {
  SendWatch watch;
  auto [a_tx, a_rx] = channel<int>();
  auto [b_tx, b_rx] = channel<int>();
  auto [c_tx, c_rx] = channel<int>();
  ASSERT_TRUE(c_tx.send(0));  // before the watch is current: not noted
  {
    SendWatch::Scope current(&watch);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a_tx.send(i));
    ASSERT_TRUE(b_tx.try_send(1));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c_tx.send(i));
  EXPECT_EQ(watch.max_pending(), 3u);
  EXPECT_EQ(a_rx.recv(), 0);
  EXPECT_EQ(watch.max_pending(), 2u);
  // Another thread reading drains it; a receiver that is gone counts as empty.
  std::thread reader([rx = std::move(a_rx)]() mutable {
    (void)rx.recv();
    (void)rx.recv();
  });
  reader.join();
  EXPECT_EQ(watch.max_pending(), 1u);
  b_rx.reset();
  EXPECT_EQ(watch.max_pending(), 0u);
  EXPECT_EQ(SendWatch::current(), nullptr);
}
