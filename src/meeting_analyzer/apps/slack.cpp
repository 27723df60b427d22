#include "meeting_analyzer/apps/slack.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "logging.hpp"
#include "meeting_analyzer/apps/analyzer_support.hpp"
#include "meeting_analyzer/apps/picture.hpp"
#include "meeting_analyzer/apps/window_capture.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "meeting_analyzer/utils.hpp"
#include "platform/libproc.hpp"
#include "telemetry.hpp"
#include "unicode.hpp"

namespace tarvex {
namespace {

namespace pf = platform;

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::apps::slack";
constexpr std::size_t kMaxParentSteps = 10;
constexpr double kCutMargin = 3.0;
constexpr double kMinSquareRatio = 0.95, kMaxSquareRatio = 1.05;
constexpr double kBoxPolygonTolerance = 0.02;
constexpr double kMinBoxArea = 100.0;
constexpr double kMinBoxAspect = 0.9, kMaxBoxAspect = 1.1;
constexpr double kSpeakingCoverage = 0.85;

using HeldElement = std::unique_ptr<const void, pf::CFReleaser>;

// The window with the highest layer, the later one among equals.
const WindowInfo* highest_layer(const std::vector<const WindowInfo*>& windows) {
  const WindowInfo* best = nullptr;
  for (const WindowInfo* w : windows)
    if (!best || w->window_layer >= best->window_layer) best = w;
  return best;
}

// The titled windows other than the plain "Slack" one, or all of them when
// there are none.
const WindowInfo* choose_among(const std::vector<const WindowInfo*>& windows) {
  std::vector<const WindowInfo*> titled;
  for (const WindowInfo* w : windows)
    if (!w->title.empty() && w->title != "Slack") titled.push_back(w);
  return highest_layer(titled.empty() ? windows : titled);
}

const WindowInfo* choose_huddle_window(const std::vector<const WindowInfo*>& slack, pid_t main) {
  std::vector<const WindowInfo*> huddle, of_main;
  for (const WindowInfo* w : slack) {
    if (is_huddle_window_title(w->title)) huddle.push_back(w);
    if (w->owner_pid == main) of_main.push_back(w);
  }
  if (!huddle.empty()) return highest_layer(huddle);
  return choose_among(of_main.empty() ? slack : of_main);
}

}  // namespace

const re2::RE2& PARTICIPANT_TILE_REGEX() {
  static const re2::RE2* re = new re2::RE2("^((.+), video is (?:on|off), audio is (?:on|off).+)|(View (.+)'s profile)$");
  return *re;
}

std::optional<std::string> process_short_name(pid_t pid) {
  pf::proc_bsdinfo info{};
  if (pf::proc_pidinfo(pid, pf::PROC_PIDTBSDINFO, 0, &info, sizeof info) <= 0) return std::nullopt;
  std::string_view comm(info.pbi_comm, sizeof info.pbi_comm);
  if (!is_valid_utf8(comm)) return std::string();
  while (!comm.empty() && comm.back() == '\0') comm.remove_suffix(1);
  return unicode_lower(comm);
}

bool is_slack_process(pid_t pid) {
  auto name = process_short_name(pid);
  return name && name->find("slack") != std::string::npos && name->find("helper") == std::string::npos;
}

Result<std::vector<pid_t>> all_process_pids() {
  const int needed = pf::proc_listpids(pf::PROC_ALL_PIDS, 0, nullptr, 0);
  if (needed < 0) return fail("Failed to get all process PIDs");
  // Room for processes started since the count.
  std::vector<std::int32_t> pids(static_cast<std::size_t>(needed) / sizeof(std::int32_t) + 16);
  const int got = pf::proc_listpids(pf::PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(std::int32_t)));
  if (got < 0) return fail("Failed to get all process PIDs");
  pids.resize(static_cast<std::size_t>(got) / sizeof(std::int32_t));
  std::erase(pids, 0);
  return std::vector<pid_t>(pids.begin(), pids.end());
}

Result<pid_t> find_main_slack_pid(pid_t pid) {
  if (is_slack_process(pid)) return pid;
  auto all = all_process_pids();
  if (!all) return fail(std::move(all.error()));
  std::optional<std::uint32_t> smallest;
  for (pid_t p : *all) {
    auto name = process_short_name(p);
    if (!name || name->find("slack") == std::string::npos || name->find("helper") != std::string::npos) continue;
    const auto u = static_cast<std::uint32_t>(p);
    if (!smallest || u < *smallest) smallest = u;
  }
  if (smallest) return static_cast<pid_t>(*smallest);
  std::set<pid_t> seen{pid};
  pid_t current = pid;
  for (std::size_t step = 0; step < kMaxParentSteps; ++step) {
    auto parent = get_parent_pid(current);
    if (!parent || seen.contains(*parent) || *parent < 2) break;
    seen.insert(*parent);
    current = *parent;
    if (is_slack_process(current)) return current;
  }
  return pid;
}

void collect_child_pids(pid_t parent, const std::vector<pid_t>& all, std::vector<pid_t>& out, std::set<pid_t>& seen) {
  for (pid_t child : all) {
    if (seen.contains(child)) continue;
    if (get_parent_pid(child) != parent) continue;
    seen.insert(child);
    out.push_back(child);
    collect_child_pids(child, all, out, seen);
  }
}

bool is_huddle_window_title(std::string_view title) {
  const std::string lower = unicode_lower(title);
  return lower.find("huddle") != std::string::npos || lower.find("call") != std::string::npos ||
         lower.find("meeting") != std::string::npos;
}

Result<std::uint32_t> find_slack_huddle_window(pid_t pid) {
  auto main = find_main_slack_pid(pid);
  if (!main) return fail(std::move(main.error()));
  auto all = all_process_pids();
  if (!all) return fail(std::move(all.error()));
  std::vector<pid_t> pids{*main};
  std::set<pid_t> seen{*main};
  collect_child_pids(*main, *all, pids, seen);

  auto windows = get_all_windows();
  if (!windows) return fail(std::move(windows.error()));
  std::vector<const WindowInfo*> slack;
  for (const auto& w : *windows)
    if (std::find(pids.begin(), pids.end(), w.owner_pid) != pids.end()) slack.push_back(&w);
  if (slack.empty()) return fail(fmt::format("No Slack windows found for main PID {}", *main));
  const WindowInfo* chosen = choose_huddle_window(slack, *main);

  auto capturable = capturable_window_ids();
  if (!capturable) return fail(capturable.error().context("Failed to get all windows"));
  if (std::find(capturable->begin(), capturable->end(), chosen->window_id) == capturable->end())
    return fail(fmt::format("No suitable Slack recording window found for PID {}", pid));
  return chosen->window_id;
}

Result<std::vector<ParticipantAvatar>> find_participant_avatars(pid_t owner_pid) {
  HeldElement app(pf::AXUIElementCreateApplication(owner_pid));
  std::vector<ParticipantAvatar> avatars;
  DepthLimit depth(SLACK_AVATAR_WALK_MAX_DEPTH);
  auto walked = walk_ax_tree(
      static_cast<pf::AXUIElementRef>(app.get()),
      [&](pf::AXUIElementRef e) {
        if (!depth.enter()) {
          TLOG_DEBUG(kTarget, fmt::format("Reached max depth {}, skipping subtree", depth.limit()));
          return AxWalkAnswer::SkipSubtree;
        }
        auto role = ax_string_attribute(e, "AXRole");
        if (!role || (*role != "AXCell" && *role != "AXGroup")) return AxWalkAnswer::Continue;
        const std::string description =
            ax_first_text(e, {"AXDescription", "AXTitle", "AXValueDescription"}).value_or("");
        TLOG_DEBUG(kTarget, fmt::format("Checking element: role={}, description={}", *role, description));
        re2::StringPiece groups[5];
        if (!PARTICIPANT_TILE_REGEX().Match(description, 0, description.size(), re2::RE2::UNANCHORED, groups, 5))
          return AxWalkAnswer::Continue;
        const re2::StringPiece& found = groups[2].data() ? groups[2] : groups[4];
        if (!found.data()) return AxWalkAnswer::Continue;
        const std::string name(trim_unicode(std::string_view(found.data(), found.size())));
        auto frame = get_ax_element_frame(e);
        if (!frame) return AxWalkAnswer::Continue;
        TLOG_DEBUG(kTarget, fmt::format("Found potential participant: description='{}', bounds=({:.1f}, {:.1f}, {:.1f}x{:.1f})",
                                        description, frame->x, frame->y, frame->width, frame->height));
        const double ratio = frame->width / frame->height;
        if (frame->width > 0 && frame->height > 0 && ratio >= kMinSquareRatio && ratio <= kMaxSquareRatio) {
          TLOG_DEBUG(kTarget, fmt::format("\u2713 Valid square avatar found: name='{}', size={:.1f}x{:.1f}", name,
                                          frame->width, frame->height));
          avatars.push_back({description, name, frame->x, frame->y, frame->width, frame->height});
          return AxWalkAnswer::SkipSubtree;
        }
        TLOG_DEBUG(kTarget, fmt::format("\u2717 Not square (ratio={:.2f}), skipping", ratio));
        return AxWalkAnswer::Continue;
      },
      [&](pf::AXUIElementRef) { depth.leave(); });
  if (!walked) return fail(std::move(walked.error()));
  return avatars;
}

Result<bool> detect_white_box_speaking(const cv::Mat& cut) {
  return opencv_result([&] {
    cv::Mat white;
    cv::inRange(cut, cv::Scalar(254, 254, 254), cv::Scalar(255, 255, 255), white);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(white, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    TLOG_DEBUG(kTarget, fmt::format("Found {} contours in white mask", contours.size()));
    const double cut_area = static_cast<double>(cut.rows) * cut.cols;
    for (const auto& contour : contours) {
      std::vector<cv::Point> polygon;
      cv::approxPolyDP(contour, polygon, kBoxPolygonTolerance * cv::arcLength(contour, true), true);
      if (polygon.size() != 4 || !(cv::contourArea(contour) > kMinBoxArea)) continue;
      const cv::Rect box = cv::boundingRect(contour);
      const double aspect = static_cast<double>(box.width) / box.height;
      if (!(aspect >= kMinBoxAspect && aspect <= kMaxBoxAspect)) continue;
      if (static_cast<double>(box.width) * box.height > kSpeakingCoverage * cut_area) {
        TLOG_DEBUG(kTarget, fmt::format("Found white box covering full image at ({}, {}), size {}x{} - SPEAKING!", box.x,
                                        box.y, box.width, box.height));
        return true;
      }
      TLOG_DEBUG(kTarget,
                 fmt::format("Found small square white border at ({}, {}), size {}x{}, ratio {:.2f} - not a speaking "
                             "indicator",
                             box.x, box.y, box.width, box.height, aspect));
    }
    return false;
  });
}

Result<MeetingAnalysis> analyze_slack_huddle() {
  const auto chosen = first_client_with_window(MeetingApp::Slack, find_slack_huddle_window);
  if (!chosen) return fail("No active Slack huddle found");
  auto window = find_slack_huddle_window(*chosen);
  if (!window) return fail(std::move(window.error()));

  auto origin = window_origin(*window);
  if (!origin) return fail(std::move(origin.error()));
  auto owner = window_owner_pid(*window);
  if (!owner) return fail(std::move(owner.error()));
  auto title = window_name(*window);
  auto capture = capture_window_image(*window);
  if (!capture) return fail(std::move(capture.error()));
  const double scale = get_device_scale_factor();
  TLOG_DEBUG(kTarget, fmt::format("Device scale factor: {}x", display_number(scale)));

  TLOG_DEBUG(kTarget, fmt::format("Finding participant avatars using a11y for PID {}", *owner));
  auto found = find_participant_avatars(*owner);
  if (!found) return fail(std::move(found.error()));
  TLOG_DEBUG(kTarget, fmt::format("Found {} participant avatars", found->size()));
  std::vector<ParticipantAvatar> avatars;
  for (auto& a : *found) {
    const bool seen = std::any_of(avatars.begin(), avatars.end(), [&](const ParticipantAvatar& b) {
      return std::round(a.x) == std::round(b.x) && std::round(a.y) == std::round(b.y);
    });
    if (!seen) avatars.push_back(std::move(a));
  }
  TLOG_DEBUG(kTarget, fmt::format("Found {} unique participant avatars", avatars.size()));

  MeetingAnalysis analysis;
  if (title) analysis.title = std::move(*title);
  const double W = capture->width, H = capture->height;
  for (const auto& a : avatars) {
    const double px = (a.x - origin->x) * scale, py = (a.y - origin->y) * scale;
    const double sw = a.width * scale, sh = a.height * scale;
    const auto left = saturating_cast<std::uint32_t>(std::max(px - kCutMargin, 0.0));
    const auto top = saturating_cast<std::uint32_t>(std::max(py - kCutMargin, 0.0));
    const auto cut_width = saturating_cast<std::uint32_t>(std::min(sw + 2 * kCutMargin, W - left));
    const auto cut_height = saturating_cast<std::uint32_t>(std::min(sh + 2 * kCutMargin, H - top));
    if (cut_width == 0 || cut_height == 0) {
      TLOG_DEBUG(kTarget, fmt::format("Skipping avatar '{}' due to invalid crop dimensions: {}x{}", a.name, cut_width,
                                      cut_height));
      continue;
    }
    const RgbaImage cut = crop_rgba(*capture, left, top, cut_width, cut_height);
    auto mat = rgba_to_bgr_mat(cut);
    auto speaking = mat ? detect_white_box_speaking(*mat) : fail(std::move(mat.error()));
    if (!speaking) TLOG_DEBUG(kTarget, fmt::format("Failed to detect speaking for '{}': {}", a.name, speaking.error().message()));
    TLOG_DEBUG(kTarget, fmt::format("Participant '{}': is_speaking={}, position=({:.1f}, {:.1f}), size={:.1f}x{:.1f}",
                                    a.name, speaking.value_or(false), px, py, sw, sh));
    auto image = image_to_jpeg_data_url(cut);
    if (!image) TLOG_DEBUG(kTarget, fmt::format("Failed to encode ROI for '{}': {}", a.name, image.error().message()));
    analysis.attendees.push_back({a.name, speaking.value_or(false), image.value_or(std::string())});
  }
  TLOG_DEBUG(kTarget, fmt::format("Extracted {} attendees, {} speaking", analysis.attendees.size(),
                                  speaking_count(analysis.attendees)));
  analysis.image = image_to_jpeg_data_url(*capture).value_or("");
  return analysis;
}

}  // namespace tarvex
