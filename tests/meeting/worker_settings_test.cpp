// The meeting worker's tuning from the environment.
#include <gtest/gtest.h>

#include "meeting/grpc_worker/worker.hpp"
#include "support/env_scope.hpp"

using namespace tarvex;
using namespace std::chrono_literals;

namespace {

struct StreamEnv : test_support::ScopedEnv {
  explicit StreamEnv(const Vars& vars = {}) : ScopedEnv(vars, {"TARVEX_VOICE_"}) {}
};

TEST(MeetingStreamConfig, DefaultsWithNothingSet) {
  StreamEnv env;
  EXPECT_EQ(meeting_stream_config_from_env(), MeetingStreamConfig{});
  const MeetingStreamConfig c;
  EXPECT_EQ(c.end_of_transcript_timeout, 30s);
  EXPECT_EQ(c.connect_timeout, 5s);
  EXPECT_EQ(c.ping_interval, 3000ms);
  EXPECT_EQ(c.keepalive_interval, 10000ms);
  EXPECT_EQ(c.keepalive_timeout, 1000ms);
  EXPECT_EQ(c.reconnect_max_attempts, 10u);
  EXPECT_EQ(c.reconnect_backoff, 200ms);
  EXPECT_EQ(c.reconnect_buffer_max_chunks, 200u);
  EXPECT_EQ(c.offline_poll_interval, 500ms);
  EXPECT_EQ(c.offline_poll_max_interval, 2000ms);
  EXPECT_EQ(c.offline_poll_timeout, 1800s);
}

TEST(MeetingStreamConfig, PingIntervalAndItsFallback) {
  struct Case {
    const char* ping;
    const char* heartbeat;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"+250", nullptr, 250ms}, {"250ms", nullptr, 3000ms}, {"-1", "1500", 1500ms}, {"", "+1500", 1500ms},
      {" 250", nullptr, 3000ms}, {"250 ", "x", 3000ms},      {"0", "700", 700ms},   {"0", "0", 3000ms},
      {nullptr, "40", 40ms},    {"12", "40", 12ms},
  };
  for (const auto& c : cases) {
    StreamEnv env({{"TARVEX_VOICE_PING_INTERVAL_MS", c.ping}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", c.heartbeat}});
    EXPECT_EQ(meeting_stream_config_from_env().ping_interval, c.expected)
        << (c.ping ? c.ping : "unset") << " / " << (c.heartbeat ? c.heartbeat : "unset");
  }
}

// 0 would give every keep-alive ping, the heartbeat's included, no time.
TEST(MeetingStreamConfig, ZeroKeepAliveSettingsCountAsUnset) {
  struct Case {
    const char* interval;
    const char* timeout;
    std::chrono::milliseconds expected_interval, expected_timeout;
  };
  for (const auto& c : {Case{"0", "0", 10000ms, 1000ms}, Case{"0", "+500", 10000ms, 500ms},
                        Case{"2000", "0", 2000ms, 1000ms}}) {
    StreamEnv env({{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", c.interval}, {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", c.timeout}});
    const auto m = meeting_stream_config_from_env();
    EXPECT_EQ(m.keepalive_interval, c.expected_interval) << c.interval << " / " << c.timeout;
    EXPECT_EQ(m.keepalive_timeout, c.expected_timeout) << c.interval << " / " << c.timeout;
  }
}

TEST(MeetingStreamConfig, EveryKeyAndItsRange) {
  StreamEnv env({{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "7"},
                 {"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "+2"},
                 {"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "1234"},
                 {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "99"},
                 {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "4294967295"},
                 {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "0"},
                 {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "18446744073709551615"},
                 {"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "1.5"},
                 {"TARVEX_VOICE_OFFLINE_POLL_MAX_INTERVAL_MS", "18446744073709551616"},
                 {"TARVEX_VOICE_OFFLINE_POLL_TIMEOUT_SECONDS", "60"}});
  const auto c = meeting_stream_config_from_env();
  EXPECT_EQ(c.end_of_transcript_timeout, 7s);
  EXPECT_EQ(c.connect_timeout, 2s);
  EXPECT_EQ(c.keepalive_interval, 1234ms);
  EXPECT_EQ(c.keepalive_timeout, 99ms);
  EXPECT_EQ(c.reconnect_max_attempts, 4294967295u);
  EXPECT_EQ(c.reconnect_backoff, 0ms);
  EXPECT_EQ(c.reconnect_buffer_max_chunks, UINT64_MAX);
  EXPECT_EQ(c.offline_poll_interval, 500ms);       // a fraction is not a plain decimal
  EXPECT_EQ(c.offline_poll_max_interval, 2000ms);  // overflow
  EXPECT_EQ(c.offline_poll_timeout, 60s);

  StreamEnv over({{"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "4294967296"},
                  {"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "18446744073709551615"}});
  const auto o = meeting_stream_config_from_env();
  EXPECT_EQ(o.reconnect_max_attempts, 10u);
  // Valid but beyond any deadline's reach: kept as a century.
  EXPECT_GE(o.end_of_transcript_timeout, std::chrono::hours(24 * 365 * 99));
}

TEST(MeetingStreamConfig, ValueThatIsNotUtf8GivesTheDefault) {
  StreamEnv env(StreamEnv::Vars{{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "\xff" "1"}});
  EXPECT_EQ(meeting_stream_config_from_env().reconnect_backoff, 200ms);
}

}  // namespace
