// The channel cache, connecting and the calls, against the fake service.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/wait.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/tcp_faults.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::voice;
using namespace tarvex::voice_test;
using fake_voice::FakeVoice;
using fake_voice::Script;
using namespace std::chrono_literals;

namespace {

class VoiceClient : public ::testing::Test {
 protected:
  void SetUp() override { clear_voice_client_cache(); }
  void TearDown() override { clear_voice_client_cache(); }
  VoiceEnv env_;
};

// The client port of the fake's last Ping, after one more Ping through `client`.
int ping_port(FakeVoice& fake, const VoiceServiceClient& client) {
  const auto before = fake.calls("Ping").size();
  auto r = run(voice_ping(client, pb::PingRequest()));
  EXPECT_TRUE(r) << (r ? "" : status_text(r.error()));
  auto calls = fake.wait_for_calls("Ping", before + 1);
  return calls.empty() ? -1 : calls.back().client_port;
}

bool same_channel(const VoiceServiceClient& a, const VoiceServiceClient& b) { return a.channel() == b.channel(); }

TEST_F(VoiceClient, CacheHitOpensNoConnectionAndAClearANewOne) {
  FakeVoice fake;
  auto first = connect(fake.url());
  ASSERT_TRUE(first) << first.error().debug();
  const int port = ping_port(fake, *first);

  // Other durations, same URL: the cached client, on the same connection.
  auto again = run(voice_client_connect(fake.url(), 50ms, 1s, 1s));
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_channel(*first, *again));
  EXPECT_EQ(ping_port(fake, *again), port);

  clear_voice_client_cache();
  auto fresh = connect(fake.url());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(same_channel(*first, *fresh));
  EXPECT_NE(ping_port(fake, *fresh), port) << "a cleared cache connects anew";
  EXPECT_EQ(ping_port(fake, *first), port) << "copies handed out keep their connection";
}

TEST_F(VoiceClient, ANewUrlReplacesTheEntryOnlyWhenItConnects) {
  FakeVoice a, b;
  auto first = connect(a.url());
  ASSERT_TRUE(first);

  auto refused = connect("http://127.0.0.1:" + std::to_string(refused_port()));
  ASSERT_FALSE(refused);
  auto still = connect(a.url());
  ASSERT_TRUE(still);
  EXPECT_TRUE(same_channel(*first, *still)) << "a failed connect keeps the old entry";

  auto other = connect(b.url());
  ASSERT_TRUE(other);
  auto back = connect(a.url());
  ASSERT_TRUE(back);
  EXPECT_FALSE(same_channel(*first, *back)) << "the entry for the first URL was replaced";
  EXPECT_GT(ping_port(a, *first), 0) << "the replaced client still works";
  EXPECT_GT(ping_port(b, *other), 0);

  // Two misses at once both connect; both end with the one stored client.
  clear_voice_client_cache();
  auto f1 = asio::co_spawn(app_runtime().io(), voice_client_connect(a.url(), 3s, 10s, 3s), asio::use_future);
  auto f2 = asio::co_spawn(app_runtime().io(), voice_client_connect(a.url(), 3s, 10s, 3s), asio::use_future);
  std::pair both{f1.get(), f2.get()};
  ASSERT_TRUE(both.first && both.second);
  auto cached = connect(a.url());
  ASSERT_TRUE(cached);
  EXPECT_TRUE(same_channel(*cached, *both.first));
  EXPECT_TRUE(same_channel(*cached, *both.second));
}

TEST_F(VoiceClient, ConnectFailuresSayWhy) {
  FakeVoice fake;
  fake_voice::SilentListener silent;
  fake_voice::SilentListener tls_expected;  // what the "HTTPS://" case names
  testkit::TempDir dir;
  const std::string empty_pem = dir.file("empty.pem");
  std::ofstream(empty_pem).close();
  const std::string anchor = dir.file("anchor.pem");
  std::ofstream(anchor) << fake_voice::make_tls_identity({"localhost"}).certificate_pem;
  auto cached = connect(fake.url());
  ASSERT_TRUE(cached);
  fake.clear_journal();

  struct Case {
    const char* name;
    std::string url;
    test_support::ScopedEnv::Vars env;
    std::string message;
    std::string cause;  // empty: any, but at least one
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused_port()), {}, kVoiceConnectFailed,
       "transport error: connection attempt failed", 0ms, 1000ms},
      {"listener that never speaks HTTP/2", silent.url(), {}, kVoiceConnectFailed,
       "transport error: connection attempt timed out after 1000 ms", 800ms, 4000ms},
      {"listener that never finishes TLS", "https://localhost:" + std::to_string(silent.port()),
       {{"SSL_CERT_FILE", anchor.c_str()}}, kVoiceConnectFailed,
       "transport error: connection attempt timed out after 1000 ms", 800ms, 4000ms},
      {"https in capitals is refused, nothing sent", "HTTPS://127.0.0.1:" + std::to_string(tls_expected.port()), {},
       kVoiceConnectFailed, "https URL without TLS", 0ms, 1000ms},
      {"no host", "http://", {}, "Invalid Tarvex Voice gRPC URL", "", 0ms, 1000ms},
      {"bad port", "http://127.0.0.1:99999", {}, "Invalid Tarvex Voice gRPC URL", "", 0ms, 1000ms},
      {"no trust anchors", "https://localhost:1", {{"SSL_CERT_FILE", empty_pem.c_str()}},
       "Failed to configure TLS for Tarvex Voice gRPC", "no trusted root certificate could be loaded from " + empty_pem,
       0ms, 1000ms},
  };
  for (const auto& c : cases) {
    VoiceEnv env(c.env);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = connect(c.url, 1s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    ASSERT_FALSE(r.error().causes().empty()) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().causes().front(), c.cause) << c.name;
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
  EXPECT_GE(silent.accepted(), 2) << "the HTTP/2 and TLS cases reached the listener";
  EXPECT_EQ(tls_expected.accepted(), 0) << "\"HTTPS://\" sent nothing";
  auto hit = connect(fake.url());
  ASSERT_TRUE(hit);
  EXPECT_TRUE(same_channel(*cached, *hit)) << "failures leave the cache as it was";
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(VoiceClient, TlsWithTheAnchorsOfSslCertFileOrDir) {
  auto id = fake_voice::make_tls_identity({"localhost"});
  fake_voice::FakeVoiceOptions options;
  options.tls = id;
  FakeVoice fake(options);
  testkit::TempDir dir;
  const std::string anchor = dir.file("anchor.pem"), anchor_dir = dir.path().string();
  std::ofstream(anchor) << id.certificate_pem;
  const std::string port = std::to_string(fake.port());

  struct Case {
    const char* name;
    std::string url;
    test_support::ScopedEnv::Vars env;
    bool connects;
  } cases[] = {
      {"SSL_CERT_FILE", "https://localhost:" + port, {{"SSL_CERT_FILE", anchor.c_str()}}, true},
      {"SSL_CERT_DIR", "https://localhost:" + port, {{"SSL_CERT_DIR", anchor_dir.c_str()}}, true},
      {"a host the certificate does not name", "https://127.0.0.1:" + port, {{"SSL_CERT_FILE", anchor.c_str()}},
       false},
      {"the system's anchors do not know the test certificate", "https://localhost:" + port, {}, false},
  };
  for (const auto& c : cases) {
    VoiceEnv env(c.env);
    clear_voice_client_cache();
    auto r = connect(c.url);
    ASSERT_EQ(r.has_value(), c.connects) << c.name << ": " << (r ? "" : r.error().debug());
    if (r) {
      auto pong = run(voice_ping(*r, pb::PingRequest()));
      EXPECT_TRUE(pong) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), kVoiceConnectFailed) << c.name;
    }
  }
}

// This process's socket connected to `port` on the loopback, or -1.
int client_socket_to(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    const int peer_port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port)
                          : peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port)
                                                      : -1;
    if (peer_port == port) return fd;
  }
  return -1;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// What gRPC alone would leave: no TCP keep-alive, and TCP_USER_TIMEOUT at the
// keep-alive timeout, which would also cut the connect short.
TEST_F(VoiceClient, SocketsKeepAliveAndGiveUpNoSoonerThanTheirLimits) {
  struct Case {
    const char* name;
    std::chrono::milliseconds connect, interval, timeout;
    int idle_seconds, user_timeout_ms;
  } cases[] = {
      {"a streaming worker's defaults", 5s, 10s, 1s, 10, 11000},
      {"LabelPeople", 10s, 15s, 5s, 15, 20000},
      {"a connect timeout beyond the heartbeat's limit, an interval in part seconds", 30s, 2500ms, 500ms, 3, 30000},
  };
  for (const auto& c : cases) {
    FakeVoice fake;
    clear_voice_client_cache();
    auto client = run(voice_client_connect(fake.url(), c.connect, c.interval, c.timeout));
    ASSERT_TRUE(client) << c.name << ": " << client.error().debug();
    const int fd = client_socket_to(fake.port());
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.name;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle_seconds) << c.name;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms) << c.name;
  }
}

TEST_F(VoiceClient, RequestsGoDeflatedAndOnlyDeflateIsAccepted) {
  FakeVoice fake;
  auto client = connect(fake.url());
  ASSERT_TRUE(client);
  LabelPeople cmd{"session", "user", {}};
  for (int i = 0; i < 200; ++i) cmd.labels.push_back({"person-" + std::to_string(i % 7), "speaker-0"});
  auto r = run(voice_unary<pb::LabelPeopleResponse>(*client, std::string(kLabelPeopleMethod),
                                                   encode_message(label_people_request(cmd)), {}));
  ASSERT_TRUE(r) << status_text(r.error());
  auto call = fake.wait_for_calls("LabelPeople", 1).at(0);
  EXPECT_EQ(call.compression, "deflate");
  EXPECT_EQ(call.accepted_encodings, (std::vector<std::string>{"identity", "deflate"}));
  ASSERT_EQ(call.requests.size(), 1u);
  EXPECT_TRUE(call.requests[0].compressed);
  EXPECT_LT(call.requests[0].wire_size * 4, call.requests[0].raw.size());
  EXPECT_EQ(call.requests[0].as<pb::LabelPeopleRequest>().labels_size(), 200);
}

TEST_F(VoiceClient, UnaryOutcomes) {
  FakeVoice fake;
  auto client = connect(fake.url());
  ASSERT_TRUE(client);
  pb::PingResponse pong;
  pong.set_pong("late");
  struct Case {
    const char* name;
    Script script;
    std::optional<std::chrono::milliseconds> timeout;
    std::string expected;  // status text, or "pong:<pong>"
  } cases[] = {
      {"answer after a delay", Script().after_requests(1).delay(200ms).send(pong).finish(), std::nullopt, "pong:late"},
      {"no message", Script::ok_without_message(), std::nullopt, "INTERNAL: Missing response message."},
      {"undecodable message", Script::answer_raw("\x0a\x05x"), std::nullopt,
       "INTERNAL: failed to decode Protobuf message: PingResponse.pong: buffer underflow"},
      {"status", Script::status(grpc::StatusCode::PERMISSION_DENIED, "no entry"), std::nullopt,
       "PERMISSION_DENIED: no entry"},
      {"held past the deadline", Script::held(), 500ms, "DEADLINE_EXCEEDED: Deadline Exceeded"},
  };
  for (auto& c : cases) {
    fake.script("Ping", c.script);
    CallOptions options;
    options.timeout = c.timeout;
    auto r = run(voice_ping(*client, pb::PingRequest(), options));
    EXPECT_EQ(r ? "pong:" + r->pong() : status_text(r.error()), c.expected) << c.name;
  }
  EXPECT_TRUE(fake.wait_for([](const auto& calls) {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.ended.has_value(); });
  })) << "every call ended on the fake too";
}

TEST_F(VoiceClient, HeldCallsDelayNoRuntimeTimer) {
  FakeVoice fake;
  auto client = connect(fake.url());
  ASSERT_TRUE(client);
  fake.set_default("LabelPeople", Script::held());
  constexpr int kCalls = 16;
  std::atomic<int> ended{0}, failed{0};
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        app_runtime().io(),
        [&, c = *client]() -> asio::awaitable<void> {
          auto r = co_await voice_unary<pb::LabelPeopleResponse>(c, std::string(kLabelPeopleMethod), "", {});
          if (!r) failed.fetch_add(1);
          ended.fetch_add(1);
        },
        asio::detached);
  }
  ASSERT_EQ(fake.wait_for_calls("LabelPeople", kCalls).size(), static_cast<std::size_t>(kCalls));

  // 20 ticks of 50 ms are due in a second; a runtime whose threads sat in
  // gRPC would give none.
  auto ticks = run([]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    int n = 0;
    for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end; ++n) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return n;
  }());
  EXPECT_GE(ticks, 10);
  EXPECT_EQ(ended.load(), 0);

  fake.stop();
  EXPECT_TRUE(testkit::eventually([&] { return ended.load() == kCalls; }, 15s));
  EXPECT_EQ(failed.load(), kCalls);
}

}  // namespace
