// Commands through the running binary: parse errors, Check, routing, refusal
// of duplicate ids and shutdown with running sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"
#include "rpc/command.hpp"
#include "support/files.hpp"

#include <fstream>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {
std::string start_json(const std::string& id) {
  return R"({"start":{"session_id":")" + id + R"(","user_id":"u","device_id":"d","num_bands":8,"otel_carrier":{}}})";
}
std::string routed(const std::string& tag, const std::string& id) {
  return "{\"" + tag + "\":{\"session_id\":\"" + id + "\",\"user_id\":\"u\",\"device_id\":\"d\"}}";
}
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
}  // namespace

TEST(Commands, ParseErrorsAreLoggedExactlyAndTheNextLineIsServed) {
  struct Case {
    std::string json;
    std::string message;  // without the position suffix
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {R"("stop")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Stop":{}})",
       "unknown variant `Stop`, expected one of `start`, `pause`, `resume`, `stop`, `replay`, `check`, "
       "`meeting_config_update`, `label_people`"},
      {R"({"pause":{"session_id":"a","user_id":"b","device_id":"c"},"stop":{}})", "expected value"},
      {R"({"pause":{"session_id":"a","user_id":"b","device_id":"c"}}x)", "trailing characters"},
      {R"({"start":{"session_id":"a","device_id":"c"}})", "missing field `user_id`"},
      {R"({"pause":{"session_id":"a","session_id":"b"}})", "duplicate field `session_id`"},
      {R"({"pause":["a"]})", "invalid length 1, expected struct Pause with 3 elements"},
      {R"({"pause":["a","b","c","d"]})", "trailing characters"},
      {R"({"pause":3})", "invalid type: integer `3`, expected struct Pause"},
      {R"({"start":{"session_id":"a","user_id":"b","device_id":"c","num_bands":4.0,"otel_carrier":{}}})",
       "invalid type: floating point `4"},
      {R"({"start":{"session_id":"a","user_id":"b","device_id":"c","num_bands":8,"otel_carrier":null}})",
       "invalid type: null, expected a map"},
      {R"({"label_people":{"session_id":"a","user_id":"b","labels":null}})", "invalid type: null, expected a sequence"},
  };
  RecorderProcess p;
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  for (const auto& c : cases) {
    auto before = p.stderr_lines().size();
    ASSERT_TRUE(p.send_json(c.json));
    ASSERT_TRUE(p.wait_for([&] { return p.stderr_lines().size() > before; })) << c.json;
    auto line = p.stderr_lines()[before];
    auto msg = log_message(line);
    EXPECT_THAT(line, HasSubstr("ERROR "));
    EXPECT_EQ(msg.rfind("Invalid request format: " + c.message, 0), 0u) << c.json << "\n" << line;
    EXPECT_TRUE(std::regex_search(msg, suffix)) << msg;
    // The binary logs exactly the reader's own text.
    EXPECT_EQ(msg, "Invalid request format: " + parse_command(c.json).error());
  }
  // The next good line is still served.
  ASSERT_TRUE(p.send_json(R"({"check":{"session_id":"after","user_id":"u","device_id":"d","request_microphone_permission":false,"request_screenshot_permission":false,"request_system_audio_permission":false,"request_accessibility_permission":false}})"));
  ASSERT_TRUE(p.wait_for([&] {
    for (const auto& e : p.events())
      if (e.rfind("{\"check_result\":", 0) == 0) return true;
    return false;
  }));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
  for (const auto& e : p.events())
    EXPECT_TRUE(e.rfind("{\"state\":", 0) == 0 || e.rfind("{\"check_result\":{\"session_id\":\"after\"", 0) == 0) << e;
}

TEST(Commands, CheckAnswersOnceInOrder) {
  RecorderProcess p;
  ASSERT_TRUE(p.send_json(R"({"check":["c1","u","d",false,false,false,false]})"));
  ASSERT_TRUE(p.wait_for([&] {
    for (const auto& e : p.events())
      if (e.rfind("{\"check_result\":", 0) == 0) return true;
    return false;
  }));
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(10s), 0);
  std::vector<std::string> results;
  for (const auto& e : p.events())
    if (e.rfind("{\"check_result\":", 0) == 0) results.push_back(e);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0],
            R"({"check_result":{"session_id":"c1","microphone_permission":true,"screenshot_permission":true,"system_audio_permission":true,"accessibility_permission":true}})");
  // Log records are written behind the events.
  EXPECT_TRUE(p.wait_stderr("Received Check event user_id=\"u\" device_id=\"d\" session_id=\"c1\"", 10s)) << p.stderr_text();
}

TEST(Commands, CheckReportsTheSceneAndAsksOnlyWhereFlagged) {
  testkit::TempDir dir;
  auto scene = dir.file("scene.json");
  std::ofstream(scene) << R"({"version":1,"permissions":{"screen_capture":"authorized","accessibility":"denied",)"
                          R"("microphone":{"status":"not_determined","on_request":"authorized"},)"
                          R"("system_audio":{"status":"not_determined","on_request":"authorized"}}})";
  RecorderProcess p({.env = {{"TARVEX_RECORDER_SCENE", scene}}});
  // First only reported, then asked for: the undetermined system audio is
  // granted on request, the microphone is only ever read.
  ASSERT_TRUE(p.send_json(R"({"check":["a","u","d",false,false,false,false]})"));
  ASSERT_TRUE(p.send_json(R"({"check":["b","u","d",true,true,true,false]})"));
  ASSERT_TRUE(p.wait_for([&] {
    int n = 0;
    for (const auto& e : p.events()) n += e.rfind("{\"check_result\":", 0) == 0;
    return n == 2;
  }));
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(10s), 0);
  std::vector<std::string> results;
  for (const auto& e : p.events())
    if (e.rfind("{\"check_result\":", 0) == 0) results.push_back(e);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0],
            R"({"check_result":{"session_id":"a","microphone_permission":false,"screenshot_permission":true,"system_audio_permission":false,"accessibility_permission":false}})");
  EXPECT_EQ(results[1],
            R"({"check_result":{"session_id":"b","microphone_permission":false,"screenshot_permission":true,"system_audio_permission":true,"accessibility_permission":false}})");
}

TEST(Commands, RoutingDuplicatesAndShutdownWithTwoRunningSessions) {
  RecorderProcess p;
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  for (const auto& tag : {"pause", "resume", "stop"}) ASSERT_TRUE(p.send_json(routed(tag, "ghost")));
  ASSERT_TRUE(p.send_json(R"({"meeting_config_update":["ghost"]})"));
  ASSERT_TRUE(p.wait_stderr("Session ghost not found for command MeetingConfigUpdate("));
  for (const auto& t : {"Pause", "Resume", "Stop"})
    EXPECT_THAT(p.stderr_text(), HasSubstr(std::string("WARN rpc_server_run:route_command_to_session{session_id=\"ghost\" command=") + t +
                                           "}: tarvex_recorder::rpc::server: Session ghost not found for command " + t));

  ASSERT_TRUE(p.send_json(start_json("one")));
  ASSERT_TRUE(p.wait_stderr("Recording session thread started for session: one"));
  ASSERT_TRUE(p.send_json(start_json("one")));
  ASSERT_TRUE(p.wait_stderr("Session already exists, ignoring Start command"));
  ASSERT_TRUE(p.send_json(routed("pause", "one")));
  ASSERT_TRUE(p.wait_stderr("Routing Pause command to session: one"));
  ASSERT_TRUE(p.send_json(routed("stop", "one")));
  ASSERT_TRUE(p.wait_stderr("Recording session thread ended for session: one"));
  // The id is free again once the session has ended. Its entry goes only
  // after the "ended" line, so a Start that comes in between is refused: it is
  // sent again until one is taken.
  const auto refused = [&] { return count(p.stderr_text(), "Session already exists, ignoring Start command"); };
  const auto one_started = [&] { return count(p.stderr_text(), "Recording session thread started for session: one"); };
  for (int attempt = 0; attempt < 50 && one_started() < 2; ++attempt) {
    const auto before = refused();
    ASSERT_TRUE(p.send_json(start_json("one")));
    ASSERT_TRUE(p.wait_for([&] { return one_started() == 2 || refused() > before; }, 30s));
  }
  ASSERT_EQ(one_started(), 2u);
  ASSERT_TRUE(p.send_json(start_json("two")));
  ASSERT_TRUE(p.wait_stderr("Recording session thread started for session: two", 30s));
  ASSERT_TRUE(p.wait_for([&] {
    auto evs = p.events();
    return !evs.empty() && evs.back().find("\"one\":") != std::string::npos && evs.back().find("\"two\":") != std::string::npos;
  }));
  auto t0 = std::chrono::steady_clock::now();
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);
  // Far below any of the sessions' own time-outs; a sanitizer build on a
  // loaded machine needs a few seconds to wind two sessions down.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  auto err = p.stderr_text();
  EXPECT_THAT(err, HasSubstr("Waiting for session one to finish"));
  EXPECT_THAT(err, HasSubstr("Waiting for session two to finish"));
  EXPECT_EQ(count(err, "Recording session thread ended for session: "), 3u);
  EXPECT_THAT(err, HasSubstr("All sessions completed"));
}
