#include "meeting_analyzer/types.hpp"

namespace tarvex {

std::string_view meeting_app_name(MeetingApp app) {
  switch (app) {
    case MeetingApp::GoogleMeet: return "GoogleMeet";
    case MeetingApp::Zoom: return "Zoom";
    case MeetingApp::Teams: return "Teams";
    case MeetingApp::Slack: return "Slack";
    case MeetingApp::Other: return "Other";
  }
  return "Other";
}

void write_meeting_analysis(json::Writer& w, const MeetingAnalysis& a) {
  w.begin_object();
  w.key("title").opt_str(a.title);
  w.key("id").opt_str(a.id);
  w.key("attendees").begin_array();
  for (const auto& at : a.attendees) {
    w.begin_object();
    w.key("name").str(at.name);
    w.key("is_speaking").boolean(at.is_speaking);
    w.key("image").opt_str(at.image);
    w.end_object();
  }
  w.end_array();
  w.key("image").opt_str(a.image);
  w.end_object();
}

}  // namespace tarvex
