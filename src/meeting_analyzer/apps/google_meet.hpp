#pragma once
// The Google Meet analyzer: Chrome's meeting window, the page's texts from its
// accessibility tree, and the participant tiles of the page picture, each
// named by the text at its lower left and speaking when a uniform ring frames
// it or the speaking indicator shows in its upper right quarter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <opencv2/core.hpp>
#include <re2/re2.h>

#include "meeting_analyzer/a11y.hpp"
#include "meeting_analyzer/types.hpp"
#include "meeting_analyzer/utils.hpp"
#include "result.hpp"

namespace tarvex {

// One text of the page: its cleaned text (not trimmed) and its frame, first in
// screen points, then in page pixels.
struct TextElement {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TextElement&) const = default;
};

// One tile of the page picture, in page pixels.
struct RoiRegion {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool is_speaking = false;
};

// Texts that never name a participant; each built once, used as unanchored
// searches (the patterns anchor themselves where they must).
const re2::RE2& CLOCK_TEXT_REGEX();
const re2::RE2& NUMERIC_TEXT_REGEX();
const re2::RE2& NON_NAME_TEXT_REGEX();

// The speaking indicator, built once from the embedded picture: B, G, R bytes,
// rows from the top.
struct IndicatorTemplate {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
};
const IndicatorTemplate& load_indicator_template();

// Every white-space character becomes one space and every control character
// is dropped; nothing is trimmed.
std::string normalize_ax_text(std::string_view text);

// The first meeting code in the title.
std::optional<std::string> extract_meeting_id(std::string_view title);

// The capturable Meet window of the pid, or of its parent when the pid shows
// no window.
Result<std::uint32_t> find_chrome_meeting_window(pid_t pid);

// The enter step of the page's text walk: collects the static texts that may
// name a participant, outside headings.
AxWalkAnswer collect_ax_text_elements(platform::AXUIElementRef element, std::vector<TextElement>& texts);

// The tiles of the page picture (B, G, R), in the order contours are found.
Result<std::vector<cv::Rect>> find_participant_rois(const cv::Mat& page);

// The border test or the indicator test finds the tile speaking; a test that
// cannot run counts as false.
Result<bool> detect_speaking_indicator(const cv::Mat& page, const cv::Rect& tile);

// The tiles named by the page's texts (in page pixels), with their pictures.
Result<std::vector<MeetingAttendee>> extract_meeting_features(const std::vector<TextElement>& texts,
                                                              const RgbaImage& page);

Result<MeetingAnalysis> analyze_google_meet();

}  // namespace tarvex
