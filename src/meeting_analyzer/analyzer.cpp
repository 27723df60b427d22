#include "meeting_analyzer/analyzer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "clock.hpp"
#include "logging.hpp"
#include "meeting_analyzer/apps/google_meet.hpp"
#include "meeting_analyzer/apps/slack.hpp"
#include "meeting_analyzer/apps/zoom.hpp"
#include "meeting_analyzer/monitor.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer";
}  // namespace

Result<MeetingAnalysis> analyze_unsupported() { return fail("Not implemented"); }

const MeetingAnalyzerTable MEETING_ANALYZERS = {{
    {analyze_google_meet},  // GoogleMeet
    {analyze_zoom_meeting},  // Zoom
    {analyze_unsupported},  // Teams
    {analyze_slack_huddle},  // Slack
    {analyze_unsupported},  // Other
}};

Result<TimedMeetingAnalysis> analyze_meeting(const MeetingAnalyzerTable& analyzers) {
  log::Span span(kTarget, "analyze_meeting");
  auto clients = get_active_audio_clients();
  if (clients.empty()) {
    TLOG_DEBUG(kTarget, "No active microphone clients found");
    return TimedMeetingAnalysis{MeetingAnalysis{}, monotonic_now_ns()};
  }
  const std::uint64_t start_ns = monotonic_now_ns();
  const MeetingApp app = detect_meeting_app(clients.front().pid, clients.front().name);
  auto analysis = analyzers[static_cast<std::size_t>(app)].analyze();
  if (!analysis) return fail(std::move(analysis.error()));
  const auto speaking = std::count_if(analysis->attendees.begin(), analysis->attendees.end(),
                                      [](const MeetingAttendee& a) { return a.is_speaking; });
  TLOG_DEBUG(kTarget, fmt::format("Identified {} attendees, {} speaking", analysis->attendees.size(), speaking));
  return TimedMeetingAnalysis{std::move(*analysis), start_ns};
}

}  // namespace tarvex
