// The speech service's connections through the running binary: the connect
// limit each caller names, a stream that rides out a network stall, and the
// cause a failed connect reports in the state and in the log.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/tcp_faults.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::test;
using fake_voice::FakeVoice;
using fake_voice::Script;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace pb = fake_voice::pb;

namespace {

constexpr const char* kIds = R"("session_id":"s1","user_id":"u","device_id":"d")";
const std::string kStartMeeting = std::string(R"({"start":{)") + kIds + R"(,"num_bands":8,"otel_carrier":{},"meeting_config":{}}})";
const std::string kStop = std::string(R"({"stop":{)") + kIds + "}}";
const std::string kLabelPeople = R"({"label_people":{"session_id":"s1","user_id":"u","labels":[]}})";

struct Timed {
  Json body;
  std::chrono::steady_clock::time_point arrived;
};

// The events of one kind ("meeting_state_update", "sync_chunk", "state"), in order.
std::vector<Timed> events_of(RecorderProcess& p, const std::string& kind) {
  std::vector<Timed> out;
  for (auto& e : p.timed_events()) {
    auto j = Json::parse(e.text, nullptr, false);
    if (j.is_object() && j.contains(kind)) out.push_back({j[kind], e.arrived});
  }
  return out;
}

std::vector<std::string> statuses(RecorderProcess& p) {
  std::vector<std::string> out;
  for (const auto& u : events_of(p, "meeting_state_update")) out.push_back(u.body["status"]);
  return out;
}

bool has_status(RecorderProcess& p, const std::string& status) {
  auto all = statuses(p);
  return std::find(all.begin(), all.end(), status) != all.end();
}

std::vector<std::string> records(RecorderProcess& p, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& l : p.stderr_lines())
    if (log_message(l).rfind(message, 0) == 0) out.push_back(l);
  return out;
}

// Seconds of the day of a log line's timestamp ("2026-01-31T09:05:07.123456Z ...").
double log_seconds(const std::string& line) {
  return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 + std::stod(line.substr(17, 9));
}

// The error field of a log record, which runs to the end of the line.
std::string error_field(const std::string& line) {
  auto at = line.find(" error=");
  return at == std::string::npos ? "" : line.substr(at + 7);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both tracks carry noise, which no codec shrinks: every chunk puts about
// 8 KB on the wire.
std::string noise_scene(const testkit::TempDir& dir) {
  const std::string path = dir.file("scene.json");
  std::ofstream(path) << R"({"version": 1, "audio": {"devices": [
      {"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
       "input": {"channels": 1, "buffer_frames": 480, "source": {"kind": "noise", "amplitude": 0.3}}},
      {"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "nominal_sample_rate": 48000, "output": {"channels": 2, "buffer_frames": 480}}],
      "default_input": 73, "default_output": 80,
      "system_output": {"source": {"kind": "noise", "amplitude": 0.3, "seed": 7}, "sample_rate": 48000,
                        "buffer_frames": 480}}})";
  return path;
}

// A connection request nobody answers: every connect waits the whole limit
// its caller names, not the keep-alive timeout (1 s for the streaming
// worker, 5 s for LabelPeople by default).
TEST(VoiceConnection, AnUnansweredConnectWaitsTheLimitItsCallerNames) {
  fake_voice::DroppingListener listener;
  if (!listener.drops()) GTEST_SKIP() << "the kernel refuses instead of dropping (net.ipv4.tcp_abort_on_overflow)";
  RecorderProcess p({.env = {{"TARVEX_VOICE_GRPC_URL", listener.url()},
                             {"TARVEX_VOICE_TOKEN", "t"},
                             {"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "3"},
                             {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "1"}}});
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(kStartMeeting));
  ASSERT_TRUE(p.wait_for([&] { return !statuses(p).empty(); }, 30s));
  // Meanwhile, on the server loop.
  ASSERT_TRUE(p.send_json(kLabelPeople));
  ASSERT_TRUE(p.wait_for([&] { return has_status(p, "error") && !records(p, "LabelPeople failed").empty(); }, 40s))
      << p.stderr_text();

  auto updates = events_of(p, "meeting_state_update");
  ASSERT_EQ(updates.size(), 3u) << "two attempts, then the end";
  EXPECT_EQ(updates[1].body["status"], "connecting");
  EXPECT_EQ(updates[2].body["status"], "error");
  const double backoff = 0.2;
  const double first = seconds(updates[1].arrived - updates[0].arrived) - backoff;
  const double second = seconds(updates[2].arrived - updates[1].arrived);
  EXPECT_NEAR(first, 3.0, 0.5);
  EXPECT_NEAR(second, 3.0, 0.5);
  const std::string timed_out = "Failed to connect to Tarvex Voice gRPC endpoint: transport error: connection attempt "
                                "timed out after 3000 ms: ipv4:127.0.0.1:" + std::to_string(listener.port()) + ": ";
  EXPECT_THAT(updates[1].body["error"].get<std::string>(), HasSubstr(timed_out));

  auto received = records(p, "Received LabelPeople command");
  auto failed = records(p, "LabelPeople failed");
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NEAR(log_seconds(failed[0]) - log_seconds(received[0]), 10.0, 0.5);
  EXPECT_THAT(error_field(failed[0]), HasSubstr("timed out after 10000 ms"));

  ASSERT_TRUE(p.send_json(kStop));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

// A network stall of 2 s, shorter than the heartbeat's limit (keep-alive
// interval + timeout, 11 s): the stream's bytes wait unacknowledged in a
// closed TCP window and then go on, on the same stream, every chunk once.
TEST(VoiceConnection, AStreamRidesOutAStallShorterThanItsHeartbeatLimit) {
  FakeVoice fake;
  pb::MeetingResponse init;
  init.mutable_init()->mutable_state()->set_sequence_id(-1);
  pb::MeetingResponse result;
  result.mutable_result();
  fake.script("StreamMeeting", Script().after_requests(1).send(init).on_end_of_stream().send(result).hold());
  // Socket buffers of 8 KB: about one chunk fills the window.
  fake_voice::Relay relay(fake.port(), 8192);
  testkit::TempDir dir;
  // Refused at first: the network monitor's first connect fails, so the
  // stream runs on the worker's own connection, with the worker's settings,
  // not on one the monitor cached with its own.
  relay.refuse(true);
  RecorderProcess p({.env = {{"TARVEX_VOICE_GRPC_URL", relay.url()},
                             {"TARVEX_VOICE_TOKEN", "t"},
                             {"TARVEX_RECORDER_SCENE", noise_scene(dir)},
                             // No heartbeat during the test (the first goes out at once): a
                             // heartbeat in flight holds the audio back, and the stall
                             // would then find no audio to hold up.
                             {"TARVEX_VOICE_PING_INTERVAL_MS", "60000"}},
                     .cwd = dir.path().string()});
  ASSERT_TRUE(p.wait_for(
      [&] {
        for (const auto& s : events_of(p, "state"))
          if (s.body["tarvex_voice_network"].is_object()) return true;
        return false;
      },
      30s));
  relay.refuse(false);
  ASSERT_TRUE(p.send_json(kStartMeeting));
  ASSERT_TRUE(p.wait_for([&] { return has_status(p, "streaming"); }, 30s)) << p.stderr_text();
  auto chunks = [&] { return events_of(p, "sync_chunk").size(); };
  ASSERT_TRUE(p.wait_for([&] { return chunks() >= 8; }, 30s));

  relay.freeze();
  std::this_thread::sleep_for(2s);
  relay.thaw();
  const auto after_stall = chunks();
  ASSERT_TRUE(p.wait_for([&] { return chunks() >= after_stall + 8; }, 30s));
  ASSERT_TRUE(p.send_json(kStop));
  ASSERT_TRUE(p.wait_for([&] { return has_status(p, "completed") || has_status(p, "error"); }, 30s));

  EXPECT_EQ(statuses(p), (std::vector<std::string>{"connecting", "streaming", "waiting", "completed"}));
  EXPECT_TRUE(records(p, "Tarvex Voice gRPC disconnected; reconnecting").empty()) << p.stderr_text();
  auto calls = fake.calls("StreamMeeting");
  ASSERT_EQ(calls.size(), 1u) << "one stream, no reconnection";
  std::vector<std::uint64_t> sent, expected;
  for (const auto& r : calls[0].requests)
    if (r.as<pb::MeetingRequest>().has_audio_chunk()) sent.push_back(r.as<pb::MeetingRequest>().audio_chunk().sequence_id());
  for (const auto& c : events_of(p, "sync_chunk")) expected.push_back(c.body["sequence_id"].get<std::uint64_t>());
  EXPECT_EQ(sent, expected) << "every chunk, once, in order";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

// Each failed connect says why, the same in the network monitor's state and
// in the LabelPeople warning: a closed port, a certificate nobody vouches
// for, a certificate for another name, TLS to a plain server and plain
// HTTP/2 to a TLS one.
TEST(VoiceConnection, EachConnectFailureNamesItsCause) {
  testkit::TempDir dir;
  const auto ca = fake_voice::make_tls_identity({"Test CA"});
  const auto stranger = fake_voice::make_tls_identity({"Unknown CA"});
  const std::string ca_file = dir.file("ca.pem");
  std::ofstream(ca_file) << ca.certificate_pem;
  const std::string stranger_file = dir.file("stranger.pem");
  std::ofstream(stranger_file) << stranger.certificate_pem;
  FakeVoice plain;
  FakeVoice tls({.tls = fake_voice::make_tls_identity({"localhost"}, &ca)});
  FakeVoice other_name({.tls = fake_voice::make_tls_identity({"elsewhere.test"}, &ca)});
  const int closed = voice_test::refused_port();
  auto at = [](int port) { return "ipv4:127.0.0.1:" + std::to_string(port) + ": "; };

  struct Case {
    const char* name;
    std::string url;
    std::string anchors;  // SSL_CERT_FILE
    std::string cause;    // what follows "connection attempt failed: "
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(closed), "",
       at(closed) + "Failed to connect to remote host: Connection refused"},
      {"untrusted certificate", "https://localhost:" + std::to_string(tls.port()), stranger_file,
       at(tls.port()) + "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed: "
                        "unable to get local issuer certificate"},
      {"wrong host name", "https://localhost:" + std::to_string(other_name.port()), ca_file,
       at(other_name.port()) + "Peer name localhost is not in peer certificate"},
      {"TLS client, plain server", "https://localhost:" + std::to_string(plain.port()), ca_file,
       at(plain.port()) + "Ssl handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number"},
      {"plain client, TLS server", "http://127.0.0.1:" + std::to_string(tls.port()), "", at(tls.port()) + "Socket closed"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env{{"TARVEX_VOICE_GRPC_URL", c.url}, {"TARVEX_VOICE_TOKEN", "t"}};
    if (!c.anchors.empty()) env["SSL_CERT_FILE"] = c.anchors;
    RecorderProcess p({.env = env});
    ASSERT_TRUE(p.wait_stderr("RPC server ready")) << c.name;
    ASSERT_TRUE(p.send_json(kLabelPeople));
    std::string state_error;
    ASSERT_TRUE(p.wait_for(
        [&] {
          for (const auto& s : events_of(p, "state"))
            if (const auto& n = s.body["tarvex_voice_network"]; n.is_object() && n["error"].is_string()) {
              state_error = n["error"];
              return !records(p, "LabelPeople failed").empty();
            }
          return false;
        },
        30s))
        << c.name;
    EXPECT_EQ(state_error,
              "Failed to connect to Tarvex Voice gRPC endpoint: transport error: connection attempt failed: " + c.cause)
        << c.name;
    EXPECT_EQ(error_field(records(p, "LabelPeople failed").at(0)), state_error) << c.name;
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10s), 0) << c.name;
  }
  EXPECT_TRUE(plain.calls().empty() && tls.calls().empty() && other_name.calls().empty()) << "no call got through";
}

}  // namespace
