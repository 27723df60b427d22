#pragma once
// The Slack analyzer: the huddle window of the Slack application an audio
// client belongs to, one attendee per square avatar of its accessibility
// tree, speaking when a white frame surrounds the avatar.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <opencv2/core.hpp>
#include <re2/re2.h>

#include "meeting_analyzer/types.hpp"
#include "result.hpp"

namespace tarvex {

inline constexpr std::size_t SLACK_AVATAR_WALK_MAX_DEPTH = 50;

struct ParticipantAvatar {
  std::string description;
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;  // screen points
};

// "<name>, video is on|off, audio is on|off..." (group 2) or
// "View <name>'s profile" (group 4); built once.
const re2::RE2& PARTICIPANT_TILE_REGEX();

// libproc's short name (pbi_comm), lower-cased; nothing when it cannot be read.
std::optional<std::string> process_short_name(pid_t pid);
// The short name holds "slack" and not "helper".
bool is_slack_process(pid_t pid);
// Every pid; fails with "Failed to get all process PIDs".
Result<std::vector<pid_t>> all_process_pids();
// The Slack process owning the windows: the pid itself, the smallest pid of a
// non-helper Slack process, a Slack ancestor, or else the pid.
Result<pid_t> find_main_slack_pid(pid_t pid);
// Appends every descendant of `parent`, depth first.
void collect_child_pids(pid_t parent, const std::vector<pid_t>& all, std::vector<pid_t>& out, std::set<pid_t>& seen);
bool is_huddle_window_title(std::string_view title);
// The number of the capturable huddle window of the Slack application of the pid.
Result<std::uint32_t> find_slack_huddle_window(pid_t pid);
// The square participant avatars, in walk order, or the error of a walk that
// had to stop.
Result<std::vector<ParticipantAvatar>> find_participant_avatars(pid_t owner_pid);
// A white square frame covering most of the avatar's cut (B, G, R).
Result<bool> detect_white_box_speaking(const cv::Mat& cut);

Result<MeetingAnalysis> analyze_slack_huddle();

}  // namespace tarvex
