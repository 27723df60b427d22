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
// "None", or "Some(Zoom)": how the monitor's records show an optional application.
std::string optional_meeting_app_text(std::optional<MeetingApp> app);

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
  // A JPEG data URL; the empty text when the picture could not be encoded.
  std::optional<std::string> image;
  bool operator==(const MeetingAnalysis&) const = default;
};

// The one JSON form of an analysis, shared by `runtime_info` events and the
// checkpoint's meeting_analysis.json lines.
void write_meeting_analysis(json::Writer& w, const MeetingAnalysis& a);
std::string meeting_analysis_json(const MeetingAnalysis& a);

// The form log records show: names quoted, images only by their length.
std::string meeting_analysis_text(const MeetingAnalysis& a);

}  // namespace tarvex
