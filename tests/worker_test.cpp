#include "worker.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dictation/grpc_worker/worker.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "runtime.hpp"
#include "support/env_scope.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace std::chrono_literals;

namespace {

using testkit::eventually;

// Waits for `h` to finish before joining, so a thread that never ends fails
// the test instead of hanging it.
bool joins_within(JoinHandle<void>& h, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!h.is_finished()) {
    if (std::chrono::steady_clock::now() > until) {
      h.detach();
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return h.join().has_value();
}

MeetingWorkerMessage audio(std::uint64_t id) { return MeetingWorkerAudio{{1, 2}, {3, 4}, id}; }

MeetingWorkerSettings settings(std::string session_id, bool offline) {
  MeetingWorkerSettings s;
  s.session_id = std::move(session_id);
  s.offline = offline;
  return s;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_app_runtime().has_value()); }
  void TearDown() override {
    set_meeting_grpc_worker_task({});
    set_dictation_grpc_worker_task({});
  }
  // The default dictation task reaches for the service (here: no address)
  // once, and gives up at once.
  test_support::ScopedEnv env_{{{"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "0"}}, {"TARVEX_VOICE_"}};
};

// Counts the sends a producer thread gets through until one blocks or fails.
struct Producer {
  std::atomic<int> accepted{0};
  std::atomic<bool> failed{false};
  std::thread thread;

  template <class T, class Make>
  void start(Sender<T> tx, int total, Make make) {
    thread = std::thread([this, tx = std::move(tx), total, make]() mutable {
      for (int i = 0; i < total; ++i) {
        if (!tx.send(make(i))) {
          failed = true;
          return;
        }
        ++accepted;
      }
    });
  }
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST_F(WorkerTest, JoinThreadEndsOnSignalOrRelease) {
  {
    auto [tx, rx] = bounded_channel<WorkerDone>(1);
    auto h = spawn_thread("join-signal", [rx = std::move(rx)]() mutable { grpc_worker_join_run(std::move(rx)); });
    ASSERT_TRUE(h.has_value());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(h->is_finished());
    ASSERT_TRUE(tx.send(WorkerDone{}));
    EXPECT_TRUE(joins_within(*h));  // the sender is still held
  }
  {
    auto [tx, rx] = bounded_channel<WorkerDone>(1);
    auto h = spawn_thread("join-drop", [rx = std::move(rx)]() mutable { grpc_worker_join_run(std::move(rx)); });
    ASSERT_TRUE(h.has_value());
    tx.reset();
    EXPECT_TRUE(joins_within(*h));
  }
}

TEST_F(WorkerTest, BoundedBridgeBlocksAtCapacityAndEndsWhenTaskSideCloses) {
  auto [tx, rx] = bounded_channel<int>(kWorkerMessageQueueCapacity);
  auto [task_tx, task_rx] = async_channel<int>(kWorkerTaskQueueCapacity);
  auto bridge = spawn_thread("", [rx = std::move(rx), task_tx = std::move(task_tx)]() mutable {
    bridge_bounded_run(std::move(rx), std::move(task_tx));
  });
  ASSERT_TRUE(bridge.has_value());

  Producer producer;
  producer.start(std::move(tx), 1000, [](int i) { return i; });
  // 128 waiting in the thread channel, 256 in the task channel, one held by the bridge.
  constexpr int kAhead = 128 + 256 + 1;
  ASSERT_TRUE(eventually([&] { return producer.accepted == kAhead; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(producer.accepted, kAhead);

  // The task takes ten: ten more get through, in order.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(task_rx.try_recv().second, i);
  ASSERT_TRUE(eventually([&] { return producer.accepted == kAhead + 10; }));

  task_rx.reset();
  EXPECT_TRUE(joins_within(*bridge));
  producer.thread.join();
  EXPECT_TRUE(producer.failed);
}

TEST_F(WorkerTest, UnboundedBridgeDropsAndGoesOnUntilSendersAreGone) {
  auto [tx, rx] = channel<int>();
  auto [task_tx, task_rx] = async_channel<int>();
  auto bridge = spawn_thread("", [rx = std::move(rx), task_tx = std::move(task_tx)]() mutable {
    bridge_unbounded_run(std::move(rx), std::move(task_tx));
  });
  ASSERT_TRUE(bridge.has_value());

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  ASSERT_TRUE(eventually([&] { return task_rx.pending() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(task_rx.try_recv().second, i);

  task_rx.reset();
  // Every later message is dropped by the bridge, which keeps draining: had
  // it ended, these sends would fail once its receiver was gone.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tx.send(i)) << i;
    if (i % 20 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(bridge->is_finished());
  tx.reset();
  EXPECT_TRUE(joins_within(*bridge));
}

TEST_F(WorkerTest, DefaultWorkersEndWhenTheSessionReleasesItsSender) {
  auto [events_tx, events_rx] = channel<std::string>();
  auto meeting = spawn_transcript_grpc_worker(settings("m", true), events_tx);
  auto dictation = spawn_dictation_grpc_worker({"d"}, events_tx);
  ASSERT_TRUE(meeting.has_value());
  ASSERT_TRUE(dictation.has_value());
  ASSERT_TRUE(dictation->sender.send(DictationWorkerMessage::audio({1, 2, 3, 4}, 0)));
  meeting->sender.reset();
  dictation->sender.reset();
  EXPECT_TRUE(joins_within(meeting->join));
  EXPECT_TRUE(joins_within(dictation->join));
}

TEST_F(WorkerTest, MessageChannelIsBoundedOnlyForABoundedQueue) {
  for (bool bounded : {true, false}) {
    // A task that keeps the message receiver but never reads it.
    std::promise<Receiver<MeetingWorkerMessage>> kept;
    set_meeting_grpc_worker_task([&kept](MeetingWorkerSettings, EventSender, Receiver<MeetingWorkerMessage> messages,
                                         Sender<WorkerDone>) -> asio::awaitable<void> {
      kept.set_value(std::move(messages));
      co_return;
    });
    auto worker = spawn_transcript_grpc_worker(settings("b", bounded), EventSender{});
    ASSERT_TRUE(worker.has_value());
    auto held = kept.get_future();
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    auto receiver = held.get();

    Producer producer;
    producer.start(std::move(worker->sender), 1000, [](int i) { return audio(static_cast<std::uint64_t>(i)); });
    if (bounded) {
      ASSERT_TRUE(eventually([&] { return producer.accepted == 128; }));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(producer.accepted, 128);
      receiver.reset();  // the blocked send fails
      producer.thread.join();
      EXPECT_TRUE(producer.failed);
    } else {
      producer.thread.join();
      EXPECT_EQ(producer.accepted, 1000);
      EXPECT_EQ(receiver.pending(), 1000u);
    }
  }
}

TEST_F(WorkerTest, JoinThreadEndsWhenTheTaskSignalsWhileItStillRuns) {
  std::promise<void> task_ended;
  set_meeting_grpc_worker_task([&task_ended](MeetingWorkerSettings config, EventSender events,
                                             Receiver<MeetingWorkerMessage> messages,
                                             Sender<WorkerDone> done) -> asio::awaitable<void> {
    (void)events.send("started " + config.session_id);
    (void)done.send(WorkerDone{});
    auto input = start_worker_bridge(std::move(messages), config.offline);
    if (input)
      while (co_await input->async_recv(asio::use_awaitable)) {
      }
    task_ended.set_value();
  });
  auto [events_tx, events_rx] = channel<std::string>();
  auto worker = spawn_transcript_grpc_worker(settings("sig", true), events_tx);
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(events_rx.recv_timeout(10s).second, "started sig");
  EXPECT_TRUE(joins_within(worker->join));
  auto ended = task_ended.get_future();
  EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(worker->sender.send(audio(1)));
  worker->sender.reset();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

TEST_F(WorkerTest, JoinThreadIsNamedAfterTheSession) {
  std::string seen;
  WorkerThreadStarter recording = [&seen](std::string name, std::function<void()> body) {
    seen = name;
    return start_named_thread(std::move(name), std::move(body));
  };
  auto meeting = spawn_transcript_grpc_worker(settings("s-1", true), EventSender{}, recording);
  ASSERT_TRUE(meeting.has_value());
  EXPECT_EQ(seen, "transcript-grpc-worker-s-1");
  auto dictation = spawn_dictation_grpc_worker({"s-2"}, EventSender{}, recording);
  ASSERT_TRUE(dictation.has_value());
  EXPECT_EQ(seen, "dictation-grpc-worker-s-2");
  meeting->sender.reset();
  dictation->sender.reset();
  EXPECT_TRUE(joins_within(meeting->join));
  EXPECT_TRUE(joins_within(dictation->join));
}

TEST_F(WorkerTest, JoinThreadStartFailureDropsTheTaskUnrun) {
  std::atomic<bool> ran{false};
  auto task = [&ran](auto, EventSender, auto, Sender<WorkerDone>) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  set_meeting_grpc_worker_task(task);
  set_dictation_grpc_worker_task(task);
  WorkerThreadStarter failing = [](std::string, std::function<void()>) -> std::expected<JoinHandle<void>, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };

  {
    auto [events_tx, events_rx] = channel<std::string>();
    auto meeting = spawn_transcript_grpc_worker(settings("f", true), std::move(events_tx), failing);
    ASSERT_FALSE(meeting.has_value());
    EXPECT_EQ(meeting.error().message(),
              "Failed to spawn transcript gRPC worker join thread: Resource temporarily unavailable");
    // Everything handed to the task was released with it.
    EXPECT_EQ(events_rx.try_recv().first, RecvStatus::Disconnected);
  }
  {
    auto [events_tx, events_rx] = channel<std::string>();
    auto dictation = spawn_dictation_grpc_worker({"f"}, std::move(events_tx), failing);
    ASSERT_FALSE(dictation.has_value());
    EXPECT_EQ(dictation.error().message(),
              "Failed to spawn dictation gRPC worker join thread: Resource temporarily unavailable");
    EXPECT_EQ(events_rx.try_recv().first, RecvStatus::Disconnected);
  }
  EXPECT_FALSE(ran);
}
