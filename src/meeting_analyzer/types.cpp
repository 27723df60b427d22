#include "meeting_analyzer/types.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvex {
namespace {

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", log::debug_quote(*s)) : std::string("None");
}

std::size_t image_size(const std::optional<std::string>& image) { return image ? image->size() : 0; }

}  // namespace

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

std::string optional_meeting_app_text(std::optional<MeetingApp> app) {
  return app ? fmt::format("Some({})", meeting_app_name(*app)) : std::string("None");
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

std::string meeting_analysis_json(const MeetingAnalysis& a) {
  json::Writer w;
  write_meeting_analysis(w, a);
  return std::move(w).text();
}

std::string meeting_analysis_text(const MeetingAnalysis& a) {
  std::string attendees;
  for (const auto& at : a.attendees) {
    if (!attendees.empty()) attendees += ", ";
    attendees += fmt::format("MeetingAttendee {{ name: {}, is_speaking: {}, image_size: {} }}", log::debug_quote(at.name),
                             at.is_speaking, image_size(at.image));
  }
  return fmt::format("MeetingAnalysis {{ title: {}, id: {}, attendees: [{}], image_size: {} }}", optional_text(a.title),
                     optional_text(a.id), attendees, image_size(a.image));
}

}  // namespace tarvex
