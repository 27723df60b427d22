// The speech service client through the running binary, against the fake
// service: the network monitor in the state events and the LabelPeople command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/harness.hpp"
#include "tarvex_voice/fake_voice.hpp"

using namespace tarvex;
using namespace tarvex::test;
using fake_voice::FakeVoice;
using fake_voice::Script;
using namespace std::chrono_literals;
namespace pb = fake_voice::pb;

namespace {

// `tarvex_voice_network` of every state event so far, in order.
std::vector<nlohmann::json> network_statuses(RecorderProcess& p) {
  std::vector<nlohmann::json> out;
  for (const auto& e : p.events()) {
    auto j = nlohmann::json::parse(e, nullptr, false);
    if (j.is_object() && j.contains("state")) out.push_back(j["state"]["tarvex_voice_network"]);
  }
  return out;
}

// Waits for a state event whose status satisfies `pred`, after the first `skip` events.
std::optional<nlohmann::json> wait_status(RecorderProcess& p, const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds limit, std::size_t skip = 0) {
  std::optional<nlohmann::json> found;
  p.wait_for(
      [&] {
        auto all = network_statuses(p);
        for (std::size_t i = skip; i < all.size(); ++i)
          if (pred(all[i])) {
            found = all[i];
            return true;
          }
        return false;
      },
      limit);
  return found;
}

bool reachable(const nlohmann::json& s) { return s.is_object() && s["is_reachable"] == true; }
bool unreachable(const nlohmann::json& s) { return s.is_object() && s["is_reachable"] == false; }

// Every line on stderr is one of our log records: no line of gRPC's or
// protobuf's own.
void expect_only_our_log_lines(RecorderProcess& p) {
  static const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) .*)");
  for (const auto& line : p.stderr_lines()) EXPECT_TRUE(std::regex_match(line, record)) << line;
}

// LabelPeople tells the host nothing: every event is a state or the answer to a Check.
void expect_no_label_people_event(RecorderProcess& p) {
  for (const auto& e : p.events())
    EXPECT_TRUE(e.rfind("{\"state\":", 0) == 0 || e.rfind("{\"check_result\":", 0) == 0) << e;
}

std::string label_people_json(const std::string& session, const std::string& labels) {
  return R"({"label_people":{"session_id":")" + session + R"(","user_id":"user-7","labels":)" + labels + "}}";
}

std::string check_json(const std::string& id) {
  return R"({"check":{"session_id":")" + id +
         R"(","user_id":"u","device_id":"d","request_microphone_permission":false,"request_screenshot_permission":false,"request_system_audio_permission":false,"request_accessibility_permission":false}})";
}

bool has_check_result(RecorderProcess& p, const std::string& id) {
  for (const auto& e : p.events())
    if (e.find("\"check_result\"") != std::string::npos && e.find("\"" + id + "\"") != std::string::npos) return true;
  return false;
}

// The log lines whose message begins with `message`.
std::vector<std::string> records(RecorderProcess& p, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& l : p.stderr_lines())
    if (log_message(l).rfind(message, 0) == 0) out.push_back(l);
  return out;
}

TEST(VoiceMonitor, ReachableAtOnceThenLostAndFoundAgain) {
  FakeVoice fake;
  RecorderProcess p({.env = {{"TARVEX_VOICE_GRPC_URL", fake.url()}}});
  // Timed from the ready line, which follows the monitor's start by moments: a
  // sanitizer build under load may take seconds to get there, which says
  // nothing of when the monitor checks.
  ASSERT_TRUE(p.wait_stderr("RPC server ready", 30s));
  const auto t0 = std::chrono::steady_clock::now();
  auto first = wait_status(p, [](const auto& s) { return !s.is_null(); }, 15s);
  ASSERT_TRUE(first);
  // The first check runs at start, not one interval (5 s) later.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(reachable(*first)) << *first;
  EXPECT_TRUE((*first)["latency_ms"].is_number_unsigned());
  EXPECT_TRUE((*first)["error"].is_null());
  EXPECT_GT((*first)["checked_at"].get<std::uint64_t>(), 0u);

  auto pings = fake.wait_for_calls("Ping", 1);
  ASSERT_FALSE(pings.empty());
  EXPECT_TRUE(pings[0].metadata_values("token").empty());
  EXPECT_TRUE(std::regex_match(pings[0].requests.at(0).as<pb::PingRequest>().ping(), std::regex("ping_[1-9][0-9]*")));

  fake.stop();
  const auto seen = network_statuses(p).size();
  auto lost = wait_status(p, unreachable, 15s, seen);
  ASSERT_TRUE(lost);
  EXPECT_FALSE((*lost)["error"].get<std::string>().empty());
  EXPECT_TRUE((*lost)["latency_ms"].is_null());

  fake.start();
  auto found = wait_status(p, reachable, 15s, network_statuses(p).size());
  EXPECT_TRUE(found) << "reachable again after the restart";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
  expect_only_our_log_lines(p);
}

TEST(VoiceMonitor, WithoutAUrlEveryCheckSaysSo) {
  RecorderProcess p;
  auto s = wait_status(p, [](const auto& s) { return !s.is_null(); }, 15s);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)["is_reachable"].get<bool>());
  EXPECT_EQ((*s)["error"], "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)");
  EXPECT_GT((*s)["checked_at"].get<std::uint64_t>(), 0u);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
}

TEST(VoiceLabelPeople, SentInCommandOrderWithOneToken) {
  FakeVoice fake;
  pb::LabelPeopleResponse refused;
  refused.set_success(false);
  refused.set_skipped_labels(2);
  fake.script("LabelPeople", Script::answer(pb::LabelPeopleResponse()));
  fake.script("LabelPeople", Script::answer(refused));
  RecorderProcess p({.env = {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "ready-token"}}});
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(label_people_json(
      "s-1", R"([{"people_id":"p2","speaker_id":"spk1"},{"people_id":"p1","speaker_id":"spk0"}])")));
  ASSERT_TRUE(p.send_json(label_people_json("s-2", "[]")));
  ASSERT_TRUE(p.wait_for([&] { return records(p, "LabelPeople request sent").size() == 2; }, 20s));

  auto calls = fake.wait_for_calls("LabelPeople", 2);
  ASSERT_EQ(calls.size(), 2u);
  auto field = [](int tag, const std::string& body) { return std::string{char(tag << 3 | 2), char(body.size())} + body; };
  EXPECT_EQ(calls[0].requests.at(0).raw, field(1, "s-1") + field(2, "user-7") +
                                             field(3, field(1, "p2") + field(2, "spk1")) +
                                             field(3, field(1, "p1") + field(2, "spk0")));
  EXPECT_EQ(calls[1].requests.at(0).raw, field(1, "s-2") + field(2, "user-7")) << "no labels, still a request";
  for (const auto& c : calls) EXPECT_EQ(c.metadata_values("token"), std::vector<std::string>{"ready-token"});

  auto sent = records(p, "LabelPeople request sent");
  static const std::regex fields(R"re(.*LabelPeople request sent session_id="(s-[12])" elapsed_ms=\d+$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent[0], m, fields)) << sent[0];
  EXPECT_EQ(m[1], "s-1");
  ASSERT_TRUE(std::regex_match(sent[1], m, fields)) << sent[1];
  EXPECT_EQ(m[1], "s-2") << "a refusing answer is still sent";
  expect_no_label_people_event(p);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
  expect_only_our_log_lines(p);
}

TEST(VoiceLabelPeople, FailuresAreOneWarningAndTheLoopGoesOn) {
  FakeVoice fake;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<Script> script;
    std::string error;  // the warning's error field, from its start
    bool reaches_service;
  } cases[] = {
      {"no URL", {{"TARVEX_VOICE_TOKEN", "t"}}, std::nullopt,
       "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)", false},
      {"no token to be had", {{"TARVEX_VOICE_GRPC_URL", fake.url()}}, std::nullopt,
       "Missing JWT_SECRET_KEY (required to sign Tarvex Voice token): environment variable not found", false},
      {"the service refuses", {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "t"}},
       Script::status(grpc::StatusCode::PERMISSION_DENIED, "not yours"),
       "Tarvex Voice LabelPeople gRPC failed: PERMISSION_DENIED: not yours", true},
      {"token with a tab", {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "a\tb"}}, std::nullopt,
       "Invalid JWT token for gRPC metadata", false},
      {"token with a byte from 0x80", {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "caf\xc3\xa9"}},
       std::nullopt, "Invalid JWT token for gRPC metadata", false},
      {"token with a line feed", {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "a\nb"}},
       std::nullopt, "Invalid JWT token for gRPC metadata", false},
  };
  for (auto& c : cases) {
    if (c.script) fake.script("LabelPeople", *c.script);
    const auto calls_before = fake.calls("LabelPeople").size();
    RecorderProcess p({.env = c.env});
    ASSERT_TRUE(p.wait_stderr("RPC server ready")) << c.name;
    ASSERT_TRUE(p.send_json(label_people_json("s", R"([{"people_id":"p","speaker_id":"s"}])")));
    ASSERT_TRUE(p.send_json(check_json("after")));
    ASSERT_TRUE(p.wait_for([&] { return has_check_result(p, "after"); }, 20s)) << c.name;
    // The record may come after the check's answer: log records go through
    // the recorder's log queue.
    ASSERT_TRUE(p.wait_stderr("LabelPeople failed", 5s)) << c.name;
    auto warnings = records(p, "LabelPeople failed");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("LabelPeople failed error=" + c.error), std::string::npos) << c.name << "\n" << warnings[0];
    EXPECT_TRUE(records(p, "LabelPeople request sent").empty()) << c.name;
    EXPECT_EQ(fake.calls("LabelPeople").size() - calls_before, c.reaches_service ? 1u : 0u) << c.name;
    expect_no_label_people_event(p);
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10s), 0) << c.name << ": no crash";
    expect_only_our_log_lines(p);
  }
}

TEST(VoiceLabelPeople, AHeldCallEndsAfterTenSeconds) {
  FakeVoice fake;
  fake.script("LabelPeople", Script::held());
  RecorderProcess p({.env = {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "t"}}});
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(label_people_json("s", "[]")));
  ASSERT_EQ(fake.wait_for_calls("LabelPeople", 1).size(), 1u);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.send_json(check_json("next")));
  ASSERT_TRUE(p.wait_for([&] { return has_check_result(p, "next"); }, 30s));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, 9s) << "the next command waits for the call";
  EXPECT_LT(waited, 20s);
  ASSERT_TRUE(p.wait_stderr("LabelPeople failed", 5s));
  auto warnings = records(p, "LabelPeople failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("error=Tarvex Voice LabelPeople gRPC failed: DEADLINE_EXCEEDED"), std::string::npos)
      << warnings[0];
  expect_no_label_people_event(p);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
}

}  // namespace
