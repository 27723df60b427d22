#include "meeting_analyzer/analyzer.hpp"

#include <gtest/gtest.h>

#include "clock.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "platform/scene.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;

TEST(AnalyzeMeeting, NoAudioClientGivesTheEmptyAnalysis) {
  platform::activate_scene(platform::builtin_scene());
  testkit::LogCapture logs;
  const auto before = monotonic_now_ns();
  auto r = analyze_meeting();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(meeting_analysis_json(r->analysis), R"({"title":null,"id":null,"attendees":[],"image":null})");
  EXPECT_GE(r->start_ns, before);
  EXPECT_LE(r->start_ns, monotonic_now_ns());
  EXPECT_EQ(logs.count("analyze_meeting: tarvex_recorder::meeting_analyzer: No active microphone clients found"), 1u);
}

TEST(AnalyzeMeeting, UnsupportedAnalyzerFailsWithNotImplemented) {
  auto r = analyze_unsupported();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not implemented");
}

TEST(MeetingMonitorValues, TestSetterChangesTheApplicationAndTheFlagTogether) {
  set_current_meeting_app(MeetingApp::Zoom);
  EXPECT_EQ(current_meeting_app_if_created(), MeetingApp::Zoom);
  EXPECT_TRUE(meeting_detected());
  set_current_meeting_app(std::nullopt);
  EXPECT_EQ(current_meeting_app_if_created(), std::nullopt);
  EXPECT_FALSE(meeting_detected());
}
