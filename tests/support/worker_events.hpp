#pragma once
// What the streaming-worker tests share: the worker under test, the events it
// sends (each the payload under one key, "meeting_state_update" or
// "dictation_state_update"), waits on them with a cursor, the wait for the
// worker's join thread, and every test's frame: the runtime up and no speech
// client cached before it; after it, the worker's input closed, its end
// awaited and the client no longer in use.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "runtime.hpp"
#include "tarvex_voice/global_client.hpp"
#include "worker.hpp"

namespace tarvex::testkit {

template <class Message>
class StreamingWorkerTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  // `end_limit`: how long the end of each test waits for the worker.
  StreamingWorkerTest(std::string event_key, std::chrono::milliseconds end_limit)
      : event_key_(std::move(event_key)), end_limit_(end_limit) {}

  void SetUp() override {
    ASSERT_TRUE(init_app_runtime());
    clear_voice_client_cache();
    users_before_ = ACTIVE_VOICE_CLIENT_USERS.load();
  }
  void TearDown() override {
    if (worker_) {
      worker_->sender.reset();
      EXPECT_TRUE(join(end_limit_)) << "the worker did not end";
    }
    EXPECT_EQ(ACTIVE_VOICE_CLIENT_USERS.load(), users_before_) << "the worker still counts as a user";
    clear_voice_client_cache();
  }

  // The worker's end within `limit`: its join thread done, and the speech
  // client no longer counted as in use by it. Fixtures add their own checks.
  virtual bool join(std::chrono::milliseconds limit) {
    if (!join_worker(limit)) return false;
    EXPECT_EQ(ACTIVE_VOICE_CLIENT_USERS.load(), users_before_) << "the ended worker still counts as a user";
    return true;
  }

  // A fresh event channel for the next worker, whose sending end it returns.
  Sender<std::string> new_events() {
    auto [tx, rx] = channel<std::string>();
    events_rx_ = std::move(rx);
    events_.clear();
    seen_ = 0;
    return std::move(tx);
  }

  // The first event `until` accepts after the last one looked at, among
  // those so far and those that come within `limit`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& until,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (; seen_ < events_.size(); ++seen_)
      if (until(events_[seen_])) return events_[seen_++];
    for (;;) {
      auto [status, text] = events_rx_.recv_deadline(deadline);
      if (!text) return std::nullopt;
      events_.push_back(Json::parse(*text).at(event_key_));
      seen_ = events_.size();
      if (until(events_.back())) return events_.back();
    }
  }
  std::optional<Json> wait_status(const std::string& status,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_event([&](const Json& e) { return e["status"] == status; }, limit);
  }
  // Every event up to the worker's last one.
  std::vector<Json> all_events(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    (void)wait_event([](const Json& e) { return e["status"] == "completed" || e["status"] == "error"; }, limit);
    return events_;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : all_events()) out.push_back(e["status"]);
    return out;
  }
  // Takes in the events that have come, without waiting.
  void take_sent_events() {
    for (;;) {
      auto [status, text] = events_rx_.try_recv();
      if (!text) return;
      events_.push_back(Json::parse(*text).at(event_key_));
    }
  }

  // Waits up to `limit` for the worker's join thread, then joins and drops
  // the worker.
  bool join_worker(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!worker_->join.is_finished()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)worker_->join.join();
    worker_.reset();
    return true;
  }

  std::optional<GrpcWorkerHandle<Message>> worker_;
  Receiver<std::string> events_rx_;
  std::vector<Json> events_;
  std::size_t seen_ = 0;
  std::uint64_t users_before_ = 0;

 private:
  std::string event_key_;
  std::chrono::milliseconds end_limit_;
};

}  // namespace tarvex::testkit
