// The speech service's connections through the running binary: the cause a
// failed connect reports in the state and in the log.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::test;
using fake_voice::FakeVoice;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace pb = fake_voice::pb;

namespace {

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

std::vector<std::string> records(RecorderProcess& p, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& l : p.stderr_lines())
    if (log_message(l).rfind(message, 0) == 0) out.push_back(l);
  return out;
}

// The error field of a log record, which runs to the end of the line.
std::string error_field(const std::string& line) {
  auto at = line.find(" error=");
  return at == std::string::npos ? "" : line.substr(at + 7);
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
