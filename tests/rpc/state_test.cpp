#include "rpc/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace tarvex;

namespace {
std::vector<nlohmann::json> drain(EventReceiver& rx) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto [st, v] = rx.try_recv();
    if (st != RecvStatus::Value) return out;
    out.push_back(nlohmann::json::parse(*v)["state"]);
  }
}
}  // namespace

TEST(SharedState, EverySetterPublishesACopy) {
  auto [tx, rx] = channel<std::string>();
  SharedState state(tx);
  SharedState copy = state;  // copies share the same maps

  copy.update_session_state("s1", {RecorderState::recording(), false, false, false});
  state.update_session_state("s1", {RecorderState::paused(), true, false, false});
  state.remove_session_state("missing");
  state.update_network_status(NetworkStatus{false, std::nullopt, "down", 1});
  state.update_network_status(std::nullopt);
  copy.remove_session_state("s1");

  auto evs = drain(rx);
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0]["sessions"]["s1"]["recorder_state"], "recording");
  EXPECT_EQ(evs[1]["sessions"].size(), 1u);
  EXPECT_EQ(evs[1]["sessions"]["s1"]["recorder_state"], "paused");
  EXPECT_EQ(evs[2]["sessions"], evs[1]["sessions"]);
  EXPECT_NE(evs[2]["timestamp"], evs[1]["timestamp"]);
  EXPECT_EQ(evs[3]["tarvex_voice_network"]["error"], "down");
  EXPECT_TRUE(evs[4]["tarvex_voice_network"].is_null());
  EXPECT_TRUE(evs[5]["sessions"].empty());
  for (const auto& e : evs) EXPECT_TRUE(e["meeting_app"].is_null());
  EXPECT_FALSE(state.has_sessions());
}

TEST(SharedState, EventsLeaveInTheOrderOfTheirSnapshots) {
  auto [tx, rx] = channel<std::string>();
  SharedState state(tx);
  constexpr int kUpdates = 3000;
  std::atomic<bool> done{false};
  // The quiet-period publisher races the session's own updates.
  std::thread ticker([&, state]() mutable {
    while (!done) state.publish_state();
  });
  for (int i = 1; i <= kUpdates; ++i)
    state.update_session_state("s", {RecorderState::error(RecorderErrorCode::Internal, std::to_string(i)), false,
                                     false, false});
  done = true;
  ticker.join();
  int last = 0;
  std::size_t seen = 0;
  for (const auto& e : drain(rx)) {
    if (!e["sessions"].contains("s")) continue;
    const int v = std::stoi(e["sessions"]["s"]["recorder_state"]["error"]["message"].get<std::string>());
    ASSERT_GE(v, last) << "a stale snapshot left after a newer one";
    last = v;
    ++seen;
  }
  EXPECT_EQ(last, kUpdates);
  EXPECT_GE(seen, static_cast<std::size_t>(kUpdates));
}

TEST(SharedState, ActivityAndIdleDuration) {
  auto [tx, rx] = channel<std::string>();
  SharedState state(tx);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_GE(state.idle_duration(), std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto before = state.idle_duration();
  state.record_activity();
  EXPECT_LT(state.idle_duration(), before) << "activity restarts the idle time";
  EXPECT_LT(state.idle_duration(), std::chrono::seconds(5));
  EXPECT_TRUE(drain(rx).empty()) << "record_activity publishes nothing";
}

TEST(SharedState, PublishAfterWriterGoneIsSilent) {
  auto [tx, rx] = channel<std::string>();
  SharedState state(tx);
  rx.reset();
  state.publish_state();  // must not throw or block
  state.update_session_state("s", {});
  EXPECT_TRUE(state.has_sessions());
}
