// Meeting analyses of a recording through the binary, on scenes whose meeting
// window's accessibility tree is built to make the walks work without end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "meeting_analyzer/diamond_scene.hpp"
#include "support/files.hpp"
#include "support/sanitized.hpp"
#include "support/sound_files.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using testkit::Json;

namespace {

const std::string kWalkError = "Accessibility walk stopped after visiting 10000 elements";

std::string audio_json(const std::string& speech_source) {
  return fmt::format(R"({{"devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {{"kind": "tone", "frequency": 440, "amplitude": 0.1}}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}})",
                     speech_source);
}

std::optional<long> rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return std::nullopt;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The end of a long log, where a failure shows.
std::string tail(const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; }

class MeetingAnalysisWalk : public ::testing::TestWithParam<testkit::DiamondMeeting> {};

}  // namespace

TEST_P(MeetingAnalysisWalk, ADiamondTreeEndsEachAnalysisWithItsErrorAndTheNextTriggerAnalysesAgain) {
  testkit::TempDir dir;
  testkit::SceneBuilder scene = testkit::diamond_scene(GetParam());
  scene.doc()["audio"] = Json::parse(audio_json(testkit::speech_wav_source(dir.file("speech.wav"), 8)));
  const std::string scene_path = dir.file("scene.json");
  std::ofstream(scene_path) << scene.doc().dump();

  RecorderOptions o;
  o.env = {{"TARVEX_RECORDER_SCENE", scene_path}};
  o.cwd = dir.path().string();
  RecorderProcess p(o);
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string ids = R"("session_id":"s1","user_id":"u","device_id":"d")";
  ASSERT_TRUE(p.send_json("{\"start\":{" + ids + R"(,"num_bands":8,"otel_carrier":{},"enable_meeting_analysis":true}})"));

  const std::string failure =
      R"(WARN tarvex_recorder::rpc::record_session: Failed to analyze meeting error=)" + kWalkError + R"( session_id="s1")";
  auto failures = [&] { return count_of(p.stderr_text(), failure); };
  ASSERT_TRUE(p.wait_for([&] { return failures() >= 1; }, 60s)) << tail(p.stderr_text());
  const auto rss_at_first = rss_kb(p.pid());
  // Each failure clears the running flag, so speech goes on triggering analyses.
  ASSERT_TRUE(p.wait_for([&] { return failures() >= 6; }, 60s)) << failures() << " failures";
  const auto rss_at_sixth = rss_kb(p.pid());
  ASSERT_TRUE(rss_at_first && rss_at_sixth);
  // Walks that never ended grew by tens of MB a second.
  if (!testkit::kMemoryFiguresSanitized) {
    EXPECT_LT(*rss_at_sixth - *rss_at_first, 40 * 1024) << *rss_at_first << " kB, then " << *rss_at_sixth << " kB";
  }

  ASSERT_TRUE(p.send_json("{\"stop\":{" + ids + "}}"));
  ASSERT_TRUE(p.wait_stderr("session thread ended for session: s1", 30s)) << p.stderr_text().substr(0, 4000);
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);
  const std::string err = p.stderr_text();
  EXPECT_EQ(count_of(err, "Failed to analyze meeting"), count_of(err, failure)) << "another analysis failure";
  for (const auto& e : p.events()) EXPECT_EQ(e.find("runtime_info"), std::string::npos) << e.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Analyzers, MeetingAnalysisWalk, ::testing::ValuesIn(testkit::diamond_meetings()),
                         [](const auto& info) { return info.param.name; });
