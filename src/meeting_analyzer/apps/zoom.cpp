#include "meeting_analyzer/apps/zoom.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "logging.hpp"
#include "meeting_analyzer/apps/analyzer_support.hpp"
#include "meeting_analyzer/apps/picture.hpp"
#include "meeting_analyzer/apps/window_capture.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "os_io.hpp"
#include "telemetry.hpp"
#include "unicode.hpp"

namespace tarvex {
namespace {

namespace pf = platform;

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::apps::zoom";
constexpr double kGreenThreshold = 200.0;
constexpr double kPolygonTolerance = 0.02;
constexpr double kMinFrameAreaRatio = 0.95;

using HeldElement = std::unique_ptr<const void, pf::CFReleaser>;

Result<std::vector<HeldElement>> collect_ax_windows(pf::AXUIElementRef app) {
  std::vector<HeldElement> windows;
  DepthLimit depth(ZOOM_WINDOW_WALK_MAX_DEPTH);
  auto walked = walk_ax_tree(
      app,
      [&](pf::AXUIElementRef e) {
        if (!depth.enter()) return AxWalkAnswer::SkipSubtree;
        auto role = ax_string_attribute(e, "AXRole");
        if (!role) return AxWalkAnswer::Continue;
        if (*role != "AXWindow") return AxWalkAnswer::Continue;
        windows.emplace_back(pf::CFRetain(e));
        return AxWalkAnswer::SkipSubtree;
      },
      [&](pf::AXUIElementRef) { depth.leave(); });
  if (!walked) return fail(std::move(walked.error()));
  return windows;
}

Result<std::vector<ZoomParticipant>> walk_zoom_ax_tree(pf::AXUIElementRef window) {
  std::vector<ZoomParticipant> found;
  DepthLimit depth(ZOOM_PARTICIPANT_WALK_MAX_DEPTH);
  auto walked = walk_ax_tree(
      window,
      [&](pf::AXUIElementRef e) {
        if (!depth.enter()) {
          TLOG_DEBUG(kTarget, fmt::format("Reached max depth {}, skipping subtree", depth.limit()));
          return AxWalkAnswer::SkipSubtree;
        }
        if (ax_string_attribute(e, "AXRole") != "AXTabGroup") return AxWalkAnswer::Continue;
        auto description = ax_string_attribute(e, "AXDescription");
        if (!description) return AxWalkAnswer::SkipSubtree;
        TLOG_DEBUG(kTarget, fmt::format("Found AXTabGroup with description: {}", log::debug_quote(*description)));
        std::string name = zoom_participant_name(*description);
        auto frame = get_ax_element_frame(e);
        if (frame && frame->width >= 2 && frame->height >= 2 && !trim_unicode(name).empty()) {
          TLOG_DEBUG(kTarget, fmt::format("Adding Zoom participant: {} at {}", log::debug_quote(name),
                                          element_bounds_text(*frame)));
          found.push_back({std::move(name), *frame});
        }
        return AxWalkAnswer::SkipSubtree;
      },
      [&](pf::AXUIElementRef) { depth.leave(); });
  if (!walked) return fail(std::move(walked.error()));
  return found;
}

// Saves participant tiles where ZOOM_TILE_DIR_ENV says. Tiles are a
// by-product of the analysis: a tile that cannot be saved is reported once
// and the analysis goes on without saving more.
class TileSaver {
 public:
  TileSaver() {
    const char* dir = std::getenv(ZOOM_TILE_DIR_ENV);
    if (!dir || !*dir) return;
    std::filesystem::path path(dir);
    if (!path.is_absolute()) {
      TLOG_WARN(kTarget, fmt::format("{} is not an absolute path; participant tiles are not saved", ZOOM_TILE_DIR_ENV),
                {{"path", dir}});
      return;
    }
    dir_ = std::move(path);
  }

  void save(const std::string& name, const RgbaImage& tile) {
    if (!dir_ || tile.width == 0 || tile.height == 0) return;
    std::string file = "roi_" + name + ".png";
    // One file-name component, whatever the name holds.
    std::replace_if(file.begin(), file.end(), [](char c) { return c == '/' || c == '\0'; }, '_');
    const std::filesystem::path path = *dir_ / file;
    auto written = write(path, tile);
    if (written) return;
    TLOG_WARN(kTarget, fmt::format("Failed to save participant tile {}: {}; no further tiles of this analysis are saved",
                                   path.string(), written.error().message()));
    dir_.reset();
  }

 private:
  static Result<void> write(const std::filesystem::path& path, const RgbaImage& tile) {
    auto png = encode_rgba_png(tile);
    if (!png) return fail(std::move(png.error()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    int err = write_all(fd, png->data(), png->size());
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(os_error_text(err));
    return {};
  }

  std::optional<std::filesystem::path> dir_;
};

// The participant's bounds grown by the margin, limited to the capture.
RgbaImage cut_tile(const RgbaImage& capture, const ElementBounds& b) {
  const double w = capture.width, h = capture.height;
  const auto x0 = std::min(capture.width, saturating_cast<std::uint32_t>(std::max(b.x - ZOOM_ROI_MARGIN, 0.0)));
  const auto y0 = std::min(capture.height, saturating_cast<std::uint32_t>(std::max(b.y - ZOOM_ROI_MARGIN, 0.0)));
  const auto width = std::min(capture.width - x0, saturating_cast<std::uint32_t>(std::min(b.width + 2 * ZOOM_ROI_MARGIN, w)));
  const auto height =
      std::min(capture.height - y0, saturating_cast<std::uint32_t>(std::min(b.height + 2 * ZOOM_ROI_MARGIN, h)));
  return crop_rgba(capture, x0, y0, width, height);
}

Result<bool> green_border(const RgbaImage& tile) {
  auto bgr = rgba_to_bgr_mat(tile);
  if (!bgr) {
    TLOG_DEBUG(kTarget, fmt::format("Failed to convert image to Mat: {}", bgr.error().message()));
    return false;
  }
  auto green = opencv_result([&] {
    std::vector<cv::Mat> channels;
    cv::split(*bgr, channels);
    return channels;
  });
  if (!green) {
    TLOG_DEBUG(kTarget, fmt::format("Failed to split channels: {}", green.error().message()));
    return false;
  }
  if (green->size() < 2) {
    TLOG_DEBUG(kTarget, fmt::format("Failed to get green channel: {}", "the picture has no channel 1"));
    return false;
  }
  auto binary = opencv_result([&] {
    cv::Mat out;
    cv::threshold((*green)[1], out, kGreenThreshold, 255.0, cv::THRESH_BINARY);
    return out;
  });
  if (!binary) {
    TLOG_DEBUG(kTarget, fmt::format("Failed to apply threshold: {}", binary.error().message()));
    return false;
  }
  auto contours = opencv_result([&] {
    std::vector<std::vector<cv::Point>> out;
    cv::findContours(*binary, out, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return out;
  });
  if (!contours) {
    TLOG_DEBUG(kTarget, fmt::format("Failed to find contours: {}", contours.error().message()));
    return false;
  }
  const double tile_area = static_cast<double>(bgr->rows) * bgr->cols;
  for (const auto& contour : *contours) {
    auto ratio = opencv_result([&]() -> std::optional<double> {
      std::vector<cv::Point> polygon;
      cv::approxPolyDP(contour, polygon, kPolygonTolerance * cv::arcLength(contour, true), true);
      if (polygon.size() != 4) return std::nullopt;
      const cv::Rect box = cv::boundingRect(contour);
      return static_cast<double>(box.width) * box.height / tile_area;
    });
    if (!ratio || !*ratio) continue;
    TLOG_DEBUG(kTarget, fmt::format("Found rectangular contour with {} vertices, bbox area ratio: {:.2f}%", 4, **ratio * 100));
    if (**ratio >= kMinFrameAreaRatio) {
      TLOG_DEBUG(kTarget, "Green border detected (area ratio >= 95%)");
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<WindowInfo> zoom_window_candidates(const std::vector<WindowInfo>& windows, pid_t pid) {
  std::vector<WindowInfo> out;
  for (const auto& w : windows) {
    if (w.owner_pid != pid || w.title.empty()) continue;
    TLOG_DEBUG(kTarget, fmt::format("Window info: {}", window_info_text(w)));
    out.push_back(w);
  }
  return out;
}

std::vector<WindowInfo> zoom_meeting_windows(const std::vector<WindowInfo>& candidates,
                                             const std::vector<std::uint32_t>& capturable) {
  std::vector<WindowInfo> out;
  for (const auto& w : candidates) {
    if (std::find(capturable.begin(), capturable.end(), w.window_id) == capturable.end()) continue;
    const std::string title = unicode_lower(w.title);
    if (!title.starts_with("zoom meeting") && title.find("zoom floating video window") == std::string::npos) continue;
    TLOG_DEBUG(kTarget, fmt::format("Window title: {}", w.title));
    out.push_back(w);
  }
  return out;
}

Result<std::uint32_t> find_zoom_meeting_window(pid_t pid) {
  auto windows = get_all_windows();
  if (!windows) return fail(std::move(windows.error()));
  const auto candidates = zoom_window_candidates(*windows, pid);
  if (candidates.empty()) {
    TLOG_ERROR(kTarget, "No Zoom windows found", {{"error_type", "no_zoom_windows"}, {"pid", pid}});
    return fail("No Zoom windows found");
  }
  auto capturable = capturable_window_ids();
  if (!capturable) return fail(capturable.error().context("Failed to get all windows"));
  const auto kept = zoom_meeting_windows(candidates, *capturable);
  if (kept.empty()) {
    TLOG_ERROR(kTarget, "No suitable Zoom windows found", {{"error_type", "no_suitable_zoom_window"}, {"pid", pid}});
    return fail("No suitable Zoom windows found");
  }
  return kept.front().window_id;
}

std::string zoom_participant_name(std::string_view description) {
  const std::string_view first = description.substr(0, description.find(','));
  if (first.size() > 3 && first.starts_with("Zoom")) {
    const auto comma = description.find(',');
    if (comma == std::string_view::npos) return std::string(first);
    std::string_view second = description.substr(comma + 1);
    second = second.substr(0, second.find(','));
    return std::string(trim_unicode(second));
  }
  return std::string(trim_unicode(first.substr(0, first.find('|'))));
}

Result<std::vector<ZoomParticipant>> zoom_participants(pid_t owner_pid) {
  HeldElement app(pf::AXUIElementCreateApplication(owner_pid));
  auto collected = collect_ax_windows(static_cast<pf::AXUIElementRef>(app.get()));
  if (!collected) return fail(std::move(collected.error()));
  const auto& windows = *collected;
  TLOG_DEBUG(kTarget, fmt::format("Found {} AXWindow elements", windows.size()));
  std::vector<ZoomParticipant> participants;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto window = static_cast<pf::AXUIElementRef>(windows[i].get());
    const std::string title = ax_string_attribute(window, "AXTitle").value_or("<no title>");
    TLOG_DEBUG(kTarget, fmt::format("Checking window {}: '{}'", i, title));
    if (unicode_lower(title).find("meeting") == std::string::npos) continue;
    auto found = walk_zoom_ax_tree(window);
    if (!found) return fail(std::move(found.error()));
    if (found->empty()) continue;
    TLOG_DEBUG(kTarget, fmt::format("  Found {} elements in window '{}'", found->size(), title));
    TLOG_DEBUG(kTarget, fmt::format("  Window '{}' is a meeting window, using its elements", title));
    participants = std::move(*found);
    break;
  }
  TLOG_DEBUG(kTarget, fmt::format("Collected {} participant(s) from Zoom", participants.size()));
  return participants;
}

bool detect_green_border(const RgbaImage& tile) { return green_border(tile).value_or(false); }

Result<MeetingAnalysis> analyze_zoom_meeting() {
  const auto chosen = first_client_with_window(MeetingApp::Zoom, find_zoom_meeting_window);
  if (!chosen) {
    TLOG_ERROR(kTarget, "No active Zoom meeting found", {{"error_type", "no_active_zoom_meeting"}});
    return fail("No active Zoom meeting found");
  }
  auto window = find_zoom_meeting_window(*chosen);
  if (!window) return fail(std::move(window.error()));

  auto owner = window_owner_pid(*window);
  if (!owner) return fail(std::move(owner.error()));
  auto origin = window_origin(*window);
  if (!origin) return fail(std::move(origin.error()));
  auto title = window_name(*window);
  auto capture = capture_window_image(*window);
  if (!capture) return fail(std::move(capture.error()));

  auto walked = zoom_participants(*owner);
  if (!walked) return fail(std::move(walked.error()));
  std::vector<ZoomParticipant>& participants = *walked;
  const double scale = get_device_scale_factor();
  for (auto& p : participants) {
    p.bounds = {(p.bounds.x - origin->x) * scale, (p.bounds.y - origin->y) * scale, p.bounds.width * scale,
                p.bounds.height * scale};
  }

  MeetingAnalysis analysis;
  if (title) analysis.title = std::move(*title);
  TileSaver saver;
  for (const auto& p : participants) {
    const RgbaImage tile = cut_tile(*capture, p.bounds);
    saver.save(p.name, tile);
    MeetingAttendee attendee{p.name, detect_green_border(tile), std::string()};
    // A tile that cannot be encoded (one outside the capture) keeps its
    // attendee, without a picture.
    if (auto image = image_to_jpeg_data_url(tile)) attendee.image = std::move(*image);
    else
      TLOG_WARN(kTarget, fmt::format("Failed to encode the tile of {}: {}", log::debug_quote(p.name), image.error().message()));
    analysis.attendees.push_back(std::move(attendee));
  }
  analysis.image = image_to_jpeg_data_url(*capture).value_or("");
  return analysis;
}

}  // namespace tarvex
