#include "meeting_analyzer/analyzer.hpp"

#include <gtest/gtest.h>

#include "clock.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "meeting_analyzer/thread_records.hpp"
#include "platform/scene.hpp"

using namespace tarvex;

namespace {

constexpr const char* kTeamsThenZoom = R"({"version": 1, "processes": [
  {"pid": 20, "name": "Microsoft Teams", "audio": [{"piri": 1, "piro": 1}]},
  {"pid": 21, "name": "zoom.us", "audio": [{"piri": 1, "piro": 1}]}]})";
constexpr const char* kZoom = R"({"version": 1, "processes": [
  {"pid": 21, "name": "zoom.us", "audio": [{"piri": 1, "piro": 1}]}]})";

Result<MeetingAnalysis> two_attendees() {
  return MeetingAnalysis{"Zoom Meeting", std::nullopt, {{"Ann", true, "data:x"}, {"Bo", false, std::nullopt}}, ""};
}

Result<MeetingAnalysis> failing() { return fail(Error("Failed to extract ROI regions").context("Failed to extract meeting features")); }

MeetingAnalyzerTable with_zoom(Result<MeetingAnalysis> (*zoom)()) {
  MeetingAnalyzerTable table = MEETING_ANALYZERS;
  table[static_cast<std::size_t>(MeetingApp::Zoom)] = {zoom};
  return table;
}

}  // namespace

TEST(AnalyzeMeeting, NoAudioClientGivesTheEmptyAnalysis) {
  platform::activate_scene(platform::builtin_scene());
  testkit::ThreadRecords records;
  const auto before = monotonic_now_ns();
  auto r = analyze_meeting(with_zoom(two_attendees));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(meeting_analysis_json(r->analysis), R"({"title":null,"id":null,"attendees":[],"image":null})");
  EXPECT_GE(r->start_ns, before);
  EXPECT_LE(r->start_ns, monotonic_now_ns());
  EXPECT_EQ(records.lines(),
            std::vector<std::string>{"DEBUG analyze_meeting: tarvex_recorder::meeting_analyzer: No active microphone clients found"});
}

TEST(AnalyzeMeeting, TheFirstClientPicksTheAnalyzer) {
  platform::use_scene_for_testing(kTeamsThenZoom);
  auto teams = analyze_meeting(with_zoom(two_attendees));
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error(), Error("Not implemented"));

  // The built-in table sends a Zoom client to the Zoom analyzer, which finds
  // no meeting window in this scene.
  platform::use_scene_for_testing(kZoom);
  auto zoom = analyze_meeting();
  ASSERT_FALSE(zoom);
  EXPECT_EQ(zoom.error(), Error("No active Zoom meeting found"));
}

TEST(AnalyzeMeeting, ReturnsTheAnalysisWithItsCountOrTheAnalyzersErrorUnchanged) {
  platform::use_scene_for_testing(kZoom);
  {
    testkit::ThreadRecords records;
    const auto before = monotonic_now_ns();
    auto r = analyze_meeting(with_zoom(two_attendees));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->analysis, *two_attendees());
    EXPECT_GE(r->start_ns, before);
    auto lines = records.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "DEBUG analyze_meeting: tarvex_recorder::meeting_analyzer: Identified 2 attendees, 1 speaking");
  }
  testkit::ThreadRecords records;
  auto r = analyze_meeting(with_zoom(failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failing().error());
  for (const auto& l : records.lines()) EXPECT_EQ(l.find("Failed"), std::string::npos) << l;
}

TEST(MeetingMonitorValues, TestSetterChangesTheApplicationAndTheFlagTogether) {
  set_current_meeting_app(MeetingApp::Zoom);
  EXPECT_EQ(current_meeting_app_if_created(), MeetingApp::Zoom);
  EXPECT_TRUE(meeting_detected());
  set_current_meeting_app(std::nullopt);
  EXPECT_EQ(current_meeting_app_if_created(), std::nullopt);
  EXPECT_FALSE(meeting_detected());
}
