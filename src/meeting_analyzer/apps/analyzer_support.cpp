#include "meeting_analyzer/apps/analyzer_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "meeting_analyzer/monitor.hpp"

namespace tarvex {

std::optional<std::string> ax_first_text(platform::AXUIElementRef element, std::initializer_list<const char*> attributes) {
  for (const char* attribute : attributes)
    if (auto text = ax_string_attribute(element, attribute)) return text;
  return std::nullopt;
}

std::optional<pid_t> first_client_with_window(MeetingApp app, Result<std::uint32_t> (*find_window)(pid_t)) {
  for (const auto& client : get_active_audio_clients())
    if (detect_meeting_app(client.pid, client.name) == app && find_window(client.pid)) return client.pid;
  return std::nullopt;
}

std::size_t speaking_count(const std::vector<MeetingAttendee>& attendees) {
  return static_cast<std::size_t>(
      std::count_if(attendees.begin(), attendees.end(), [](const MeetingAttendee& a) { return a.is_speaking; }));
}

std::string display_number(double v) { return fmt::format("{}", v); }

}  // namespace tarvex
