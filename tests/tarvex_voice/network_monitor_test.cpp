// One check of the network monitor at a time, with shortened constants.
#include "tarvex_voice/network_monitor.hpp"

#include <gtest/gtest.h>

#include <any>
#include <nlohmann/json.hpp>
#include <regex>

#include "clock.hpp"

#include "support/log_capture.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::voice_test;
using fake_voice::FakeVoice;
using fake_voice::Script;
using namespace std::chrono_literals;

namespace {

NetworkMonitorSettings quick() {
  NetworkMonitorSettings s;
  s.check_interval = 100ms;
  // Wide enough that a loaded sanitizer run neither goes idle between a
  // test's activity and its check nor gives up on a connection to the fake.
  s.idle_timeout = 1000ms;
  s.connect_timeout = 5000ms;
  s.ping_timeout = 3000ms;  // the real one: a sanitizer build's first call can take half a second
  return s;
}

// The `tarvex_voice_network` of every state event published so far.
std::vector<nlohmann::json> statuses(Receiver<std::string>& events) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto [st, v] = events.try_recv();
    if (st != RecvStatus::Value) return out;
    out.push_back(nlohmann::json::parse(*v)["state"]["tarvex_voice_network"]);
  }
}

class NetworkMonitor : public ::testing::Test {
 protected:
  void SetUp() override { clear_voice_client_cache(); }
  void TearDown() override { clear_voice_client_cache(); }

  // Runs one check and returns the one status it published.
  nlohmann::json check(SharedState& state, Receiver<std::string>& events, NetworkMonitorSettings s = quick()) {
    (void)statuses(events);
    run([](SharedState st, NetworkMonitorSettings s) -> asio::awaitable<int> {
      co_await network_monitor_check(st, s);
      co_return 0;
    }(state, s));
    auto published = statuses(events);
    EXPECT_EQ(published.size(), 1u);
    return published.empty() ? nlohmann::json() : published.back();
  }

  VoiceEnv env_;
};

TEST_F(NetworkMonitor, EachOutcomeOfACheck) {
  FakeVoice fake;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port());
  struct Case {
    const char* name;
    const char* url;  // null: unset
    std::optional<Script> ping;
    bool reachable;
    std::string error_prefix;
  } cases[] = {
      {"answered", nullptr, std::nullopt, true, ""},
      {"no URL", "", std::nullopt, false,
       "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)"},
      {"refused", refused.c_str(), std::nullopt, false, "Failed to connect to Tarvex Voice gRPC endpoint: transport error"},
      {"status", nullptr, Script::status(grpc::StatusCode::UNAVAILABLE, "down"), false, "UNAVAILABLE: down"},
      {"unanswered", nullptr, Script::held(), false, "DEADLINE_EXCEEDED: Deadline Exceeded"},
  };
  const std::string url = fake.url();
  for (auto& c : cases) {
    VoiceEnv env({{"TARVEX_VOICE_GRPC_URL", c.url ? c.url : url.c_str()}});
    if (c.ping) fake.script("Ping", *c.ping);
    auto [tx, rx] = channel<std::string>();
    SharedState state(tx);
    const auto before = monotonic_now_ns();
    auto s = check(state, rx);
    ASSERT_TRUE(s.is_object()) << c.name;
    EXPECT_EQ(s["is_reachable"], c.reachable) << c.name << ": " << s;
    EXPECT_GE(s["checked_at"].get<std::uint64_t>(), before) << c.name;
    if (c.reachable) {
      EXPECT_TRUE(s["latency_ms"].is_number_unsigned()) << c.name;
      EXPECT_TRUE(s["error"].is_null()) << c.name;
    } else {
      EXPECT_TRUE(s["latency_ms"].is_null()) << c.name;
      EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.error_prefix)) << c.name << ": " << s["error"];
    }
  }
  auto pings = fake.calls("Ping");
  ASSERT_EQ(pings.size(), 3u);
  for (const auto& p : pings) {
    EXPECT_TRUE(p.metadata_values("token").empty());
    ASSERT_EQ(p.requests.size(), 1u);
    EXPECT_TRUE(std::regex_match(p.requests[0].as<voice::pb::PingRequest>().ping(), std::regex("ping_[1-9][0-9]*")));
  }
  // A failed connection leaves the cache alone; a failed Ping empties it.
  EXPECT_EQ(pings[0].client_port, pings[1].client_port);
  EXPECT_NE(pings[1].client_port, pings[2].client_port);
}

TEST_F(NetworkMonitor, IdleRuleAndWhatKeepsThePingsGoing) {
  testkit::LogCapture log;
  FakeVoice fake;
  VoiceEnv env({{"TARVEX_VOICE_GRPC_URL", fake.url().c_str()}});
  struct Case {
    const char* name;
    std::function<std::any(SharedState&)> keep;  // what the user of the service holds during the check
    bool pings;
  } cases[] = {
      {"nothing for the idle time", [](SharedState&) { return std::any(); }, false},
      {"a command", [](SharedState& s) { s.record_activity(); return std::any(); }, true},
      {"a session", [](SharedState& s) {
         s.update_session_state("s1", {RecorderState::recording(), false, false, false});
         return std::any();
       }, true},
      {"a user of the client", [](SharedState&) { return std::any(std::make_shared<VoiceClientUser>()); }, true},
  };
  for (auto& c : cases) {
    auto [tx, rx] = channel<std::string>();
    SharedState state(tx);
    // A cached client that only a new connection replaces.
    auto cached = connect(fake.url());
    ASSERT_TRUE(cached);
    std::this_thread::sleep_for(quick().idle_timeout + 50ms);
    log.clear();
    auto held = c.keep(state);
    const auto pings_before = fake.calls("Ping").size();
    auto s = check(state, rx);
    const bool pinged = fake.calls("Ping").size() > pings_before;
    EXPECT_EQ(pinged, c.pings) << c.name;
    auto again = connect(fake.url());
    ASSERT_TRUE(again);
    if (c.pings) {
      EXPECT_TRUE(s.is_object() && s["is_reachable"] == true) << c.name << ": " << s;
      EXPECT_TRUE(log.records("Clearing global tarvex voice client").empty()) << c.name;
      EXPECT_EQ(again->channel(), cached->channel()) << c.name << ": the cache stays";
    } else {
      EXPECT_TRUE(s.is_null()) << c.name << ": " << s;
      EXPECT_EQ(log.records("Clearing global tarvex voice client due to idle timeout").size(), 1u) << c.name;
      EXPECT_NE(again->channel(), cached->channel()) << c.name << ": the cache was emptied";
    }
  }
  EXPECT_EQ(ACTIVE_VOICE_CLIENT_USERS.load(), 0u);
}

}  // namespace
