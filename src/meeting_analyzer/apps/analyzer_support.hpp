#pragma once
// What the Zoom, Google Meet and Slack analyzers share beyond the meeting
// utilities: depth-limited tree walks, attribute fall-backs and the attendee
// count of their records.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "meeting_analyzer/a11y.hpp"
#include "meeting_analyzer/types.hpp"
#include "result.hpp"

namespace tarvex {

// The depth counter of a walk's visitor: enter raises it unless the limit is
// reached, and leave lowers it only for elements whose enter raised it.
class DepthLimit {
 public:
  explicit DepthLimit(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // False (and the counter unchanged) once the limit is reached.
  bool enter() {
    const bool raised = depth_ < limit_;
    depth_ += raised;
    raised_.push_back(raised);
    return raised;
  }
  void leave() {
    if (raised_.empty()) return;
    depth_ -= raised_.back();
    raised_.pop_back();
  }

 private:
  std::size_t limit_;
  std::size_t depth_ = 0;
  std::vector<bool> raised_;
};

// The first of the attributes that reads as text.
std::optional<std::string> ax_first_text(platform::AXUIElementRef element, std::initializer_list<const char*> attributes);

// The first active audio client classified as `app` for which `find_window`
// succeeds; the other tries' errors are dropped.
std::optional<pid_t> first_client_with_window(MeetingApp app, Result<std::uint32_t> (*find_window)(pid_t));

std::size_t speaking_count(const std::vector<MeetingAttendee>& attendees);

// A number as the records show it: shortest digits, no ".0" ("2", "0.5").
std::string display_number(double v);

}  // namespace tarvex
