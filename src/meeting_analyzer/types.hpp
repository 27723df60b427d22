#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"

namespace tarvex {

enum class MeetingApp { GoogleMeet, Zoom, Teams, Slack, Other };

// Written exactly so (not snake case).
std::string_view meeting_app_name(MeetingApp app);

struct MeetingAttendee {
  std::string name;
  bool is_speaking = false;
  std::optional<std::string> image;  // JPEG data URL
  bool operator==(const MeetingAttendee&) const = default;
};

struct MeetingAnalysis {
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::vector<MeetingAttendee> attendees;
  std::optional<std::string> image;
  bool operator==(const MeetingAnalysis&) const = default;
};

// The one JSON form of an analysis, shared by `runtime_info` events and the
// checkpoint's meeting_analysis.json lines.
void write_meeting_analysis(json::Writer& w, const MeetingAnalysis& a);

}  // namespace tarvex
