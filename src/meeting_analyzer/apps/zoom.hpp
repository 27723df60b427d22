#pragma once
// The Zoom analyzer: the meeting window's participants from Zoom's tab groups,
// each speaking when a bright green frame surrounds its tile.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "meeting_analyzer/a11y.hpp"
#include "meeting_analyzer/types.hpp"
#include "meeting_analyzer/utils.hpp"
#include "result.hpp"

namespace tarvex {

inline constexpr std::size_t ZOOM_WINDOW_WALK_MAX_DEPTH = 20;
inline constexpr std::size_t ZOOM_PARTICIPANT_WALK_MAX_DEPTH = 50;
inline constexpr int ZOOM_ROI_MARGIN = 4;

// Names the folder participant tiles are saved in as "roi_<name>.png"; unset
// (or empty), nothing is saved.
inline constexpr const char* ZOOM_TILE_DIR_ENV = "TARVEX_RECORDER_ZOOM_TILE_DIR";

struct ZoomParticipant {
  std::string name;
  ElementBounds bounds;  // screen points, then pixels of the capture
};

// The titled windows of the pid, in list order.
std::vector<WindowInfo> zoom_window_candidates(const std::vector<WindowInfo>& windows, pid_t pid);
// The capturable candidates titled as a meeting or the floating video window.
std::vector<WindowInfo> zoom_meeting_windows(const std::vector<WindowInfo>& candidates,
                                             const std::vector<std::uint32_t>& capturable);
// The number of the pid's capturable meeting window.
Result<std::uint32_t> find_zoom_meeting_window(pid_t pid);

// The participant a tab group's description names ("Alice, Computer audio
// unmuted", "Alice | Host", "Zoom ..., Alice, ...").
std::string zoom_participant_name(std::string_view description);

// The participants of the first AXWindow titled as a meeting that has any,
// or the error of a walk that had to stop.
Result<std::vector<ZoomParticipant>> zoom_participants(pid_t owner_pid);

// Whether a 4-vertex bright green outline covers at least 95 % of the tile;
// any failure counts as not speaking.
bool detect_green_border(const RgbaImage& tile);

Result<MeetingAnalysis> analyze_zoom_meeting();

}  // namespace tarvex
