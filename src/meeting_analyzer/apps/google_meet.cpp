#include "meeting_analyzer/apps/google_meet.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "dnn/session.hpp"
#include "logging.hpp"
#include "meeting_analyzer/apps/analyzer_support.hpp"
#include "meeting_analyzer/apps/picture.hpp"
#include "meeting_analyzer/apps/window_capture.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "png.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex::models {
std::span<const std::uint8_t> speaking_indicator_deflate();
}  // namespace tarvex::models

namespace tarvex {
namespace {

namespace pf = platform;

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::apps::google_meet";

constexpr double kMinTextSide = 2.0;
constexpr int kInset = 2;
constexpr double kTileValueThreshold = 20.0;
constexpr double kMinTileArea = 10000.0;
constexpr double kTilePolygonTolerance = 0.03;
constexpr std::size_t kMinTileVertices = 4, kMaxTileVertices = 8;
constexpr double kBorderPolygonTolerance = 0.04;
// Rings 3 to 5 pixels wide on a 320 x 180 tile measure 0.915 to 0.949: the
// edges found are the ring's inner outline.
constexpr double kBorderAreaRatio = 0.9;
constexpr double kIndicatorMatchLimit = 0.1;
constexpr double kIndicatorGreyThreshold = 50.0;
constexpr double kIndicatorMinRatio = 0.05, kIndicatorMaxRatio = 0.95;
constexpr double kNameMargin = 10.0;

using HeldElement = std::unique_ptr<const void, pf::CFReleaser>;


const re2::RE2* make_regex(const char* pattern, bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return new re2::RE2(pattern, options);
}

bool is_text_left_out(std::string_view trimmed) {
  return re2::RE2::PartialMatch(trimmed, MEET_CODE_REGEX()) || re2::RE2::PartialMatch(trimmed, CLOCK_TEXT_REGEX()) ||
         re2::RE2::PartialMatch(trimmed, NUMERIC_TEXT_REGEX()) || re2::RE2::PartialMatch(trimmed, NON_NAME_TEXT_REGEX());
}

Result<bool> border_test(const cv::Mat& tile) {
  const int w = tile.cols, h = tile.rows;
  cv::Mat work = tile.clone();
  cv::Mat mask = cv::Mat::zeros(h + 2, w + 2, CV_8UC1);
  bool filled = true;
  try {
    cv::floodFill(work, mask, cv::Point(w / 2, 2), cv::Scalar(0, 255, 0), nullptr, cv::Scalar(1, 1, 1),
                  cv::Scalar(1, 1, 1), 4 | cv::FLOODFILL_FIXED_RANGE);
  } catch (const cv::Exception&) {
    filled = false;
  }
  if (!filled) {
    TLOG_DEBUG(kTarget, "Flood fill failed, no border detected");
    return false;
  }
  return opencv_result([&] {
    cv::Mat green, edges;
    cv::inRange(work, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    cv::Canny(green, edges, 50.0, 100.0, 3, false);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty()) {
      TLOG_DEBUG(kTarget, "No contours found in edge-detected image");
      return false;
    }
    const double tile_area = static_cast<double>(w) * h;
    for (std::size_t i = 0; i < contours.size(); ++i) {
      const cv::Rect box = cv::boundingRect(contours[i]);
      const double area_ratio = cv::contourArea(contours[i]) / tile_area;
      std::vector<cv::Point> polygon;
      cv::approxPolyDP(contours[i], polygon, kBorderPolygonTolerance * cv::arcLength(contours[i], true), true);
      TLOG_DEBUG(kTarget, fmt::format("Border detection - Contour {}: bbox={}x{}, area_ratio={:.4f}, approx_points={}", i,
                                      box.width, box.height, area_ratio, polygon.size()));
      if (polygon.size() == 4 && area_ratio > kBorderAreaRatio) {
        TLOG_DEBUG(kTarget, fmt::format("Border detected: rectangle with area_ratio={:.4f}", area_ratio));
        return true;
      }
    }
    TLOG_DEBUG(kTarget, "No rectangle contour with area_ratio > 0.95 found");
    return false;
  });
}

Result<bool> indicator_test(const cv::Mat& tile) {
  const int w = tile.cols, h = tile.rows;
  TLOG_DEBUG(kTarget, fmt::format("ROI dimensions: height={}, width={}", h, w));
  const cv::Rect search(w / 2, 0, w - w / 2, h / 2);
  TLOG_DEBUG(kTarget, fmt::format("Search region: x={}, y={}, w={}, h={}", search.x, search.y, search.width, search.height));
  const IndicatorTemplate& t = load_indicator_template();
  // OpenCV's masked matching cannot take a region smaller than the template.
  if (search.width < t.width || search.height < t.height)
    return fail(fmt::format("Search region {}x{} is smaller than the {}x{} indicator template", search.width,
                            search.height, t.width, t.height));
  return opencv_result([&] {
    const cv::Mat region = tile(search).clone();
    const cv::Mat templ(t.height, t.width, CV_8UC3, const_cast<std::uint8_t*>(t.bgr.data()));
    cv::Mat white, mask, result;
    cv::inRange(templ, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
    cv::bitwise_not(white, mask);
    cv::matchTemplate(region, templ, result, cv::TM_SQDIFF_NORMED, mask);
    double min_val = 0;
    cv::Point at;
    cv::minMaxLoc(result, &min_val, nullptr, &at, nullptr);
    TLOG_DEBUG(kTarget,
               fmt::format("Template matching: min_val={:.4f} at ({}, {}) in search region", min_val, at.x, at.y));
    if (!(min_val < kIndicatorMatchLimit)) return false;
    if (at.x < 0 || at.y < 0 || at.x + t.width > region.cols || at.y + t.height > region.rows) return false;
    cv::Mat grey, binary;
    cv::cvtColor(region(cv::Rect(at.x, at.y, t.width, t.height)), grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, binary, kIndicatorGreyThreshold, 255.0, cv::THRESH_BINARY);
    const int ones = cv::countNonZero(binary);
    const int total = binary.rows * binary.cols;
    const double ratio = static_cast<double>(ones) / total;
    TLOG_DEBUG(kTarget, fmt::format("Indicator region analysis: ones={}, total={}, ratio={:.4f}", ones, total, ratio));
    return ratio > kIndicatorMinRatio && ratio < kIndicatorMaxRatio;
  });
}

// The text nearest to the tile's lower left corner among those inside it
// (with a margin); the earlier text wins a tie.
std::optional<std::string> tile_name(const std::vector<TextElement>& texts, const RoiRegion& roi, std::size_t index) {
  const double x = roi.x, y = roi.y, w = roi.width, h = roi.height;
  struct Candidate {
    const TextElement* text;
    double distance;
  };
  std::vector<Candidate> candidates;
  for (const auto& t : texts) {
    TLOG_DEBUG(kTarget, fmt::format("  Text '{}': position=({:.0f}, {:.0f})", t.text, t.x, t.y));
    if (!(t.x >= x - kNameMargin && t.y >= y - kNameMargin && t.x + t.width <= x + w + kNameMargin &&
          t.y + t.height <= y + h + kNameMargin))
      continue;
    const double distance = std::hypot(t.x - x, t.y - (y + h));
    TLOG_DEBUG(kTarget, fmt::format("  Found candidate text '{}' at ({:.0f}, {:.0f}), distance to bottom-left: {:.1f}",
                                    t.text, t.x, t.y, distance));
    candidates.push_back({&t, distance});
  }
  if (candidates.empty()) {
    TLOG_DEBUG(kTarget, fmt::format("  No text match for ROI {} at ({}, {}), discarding this ROI", index, roi.x, roi.y));
    return std::nullopt;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  TLOG_DEBUG(kTarget, fmt::format("  Matched ROI {} with text '{}' (distance: {:.1f})", index, candidates[0].text->text,
                                  candidates[0].distance));
  return candidates[0].text->text;
}

Result<std::string> tile_picture(const RgbaImage& page, const RoiRegion& roi) {
  const std::int64_t W = page.width, H = page.height;
  const std::int64_t left = std::clamp<std::int64_t>(roi.x, 0, W), top = std::clamp<std::int64_t>(roi.y, 0, H);
  const std::int64_t width = std::min<std::int64_t>(W - left, roi.width);
  const std::int64_t height = std::min<std::int64_t>(H - top, roi.height);
  if (width < 1 || height < 1) return fail(fmt::format("Invalid ROI dimensions: {}x{}", width, height));
  return image_to_jpeg_data_url(crop_rgba(page, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                          static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
}

}  // namespace

const re2::RE2& CLOCK_TEXT_REGEX() {
  static const re2::RE2* re = make_regex(R"(^(\p{Nd}{1,2}:\p{Nd}{2}|PM|AM)$)", true);
  return *re;
}

const re2::RE2& NUMERIC_TEXT_REGEX() {
  static const re2::RE2* re = make_regex(R"(^[\p{Nd} \.,]+$)", true);
  return *re;
}

const re2::RE2& NON_NAME_TEXT_REGEX() {
  static const re2::RE2* re = make_regex(
      R"((\p{Nd}+ others?|joined|others might still see|contact us|has left the meeting|something went wrong|)"
      R"(you cannot|reducing noise|to avoid an infinity|are speaking|can now join|your presentation|presentation|)"
      R"(your screen|your mic|presenting|annotating|turn (on|off) camera|turn (on|off) mic))",
      false);
  return *re;
}

const IndicatorTemplate& load_indicator_template() {
  static const IndicatorTemplate* t = [] {
    auto png = dnn::inflate_raw(models::speaking_indicator_deflate());
    auto bgra = png ? decode_png_bgra(*png) : std::unexpected(png.error());
    if (!bgra) abort_thread("Failed to load indicator template");
    auto* out = new IndicatorTemplate{static_cast<int>(bgra->width), static_cast<int>(bgra->height), {}};
    out->bgr.reserve(bgra->pixels.size() / 4 * 3);
    for (std::size_t i = 0; i < bgra->pixels.size(); i += 4)
      out->bgr.insert(out->bgr.end(), bgra->pixels.begin() + static_cast<std::ptrdiff_t>(i),
                      bgra->pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    return out;
  }();
  return *t;
}

std::string normalize_ax_text(std::string_view text) {
  icu::UnicodeString out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (u_isUWhiteSpace(c)) c = ' ';
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(c);
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::optional<std::string> extract_meeting_id(std::string_view title) {
  re2::StringPiece code;
  if (!MEET_CODE_REGEX().Match(title, 0, title.size(), re2::RE2::UNANCHORED, &code, 1)) return std::nullopt;
  return std::string(code);
}

Result<std::uint32_t> find_chrome_meeting_window(pid_t pid) {
  auto windows = get_all_windows();
  if (!windows) return fail(std::move(windows.error()));
  const auto candidates = chrome_window_candidates(*windows, pid);
  TLOG_DEBUG(kTarget, fmt::format("Found {} direct windows", candidates.size()));
  std::vector<const WindowInfo*> kept;
  for (const WindowInfo* w : candidates)
    if (is_meet_window_title(w->title)) kept.push_back(w);
  if (kept.empty()) return fail("No suitable Chrome recording window found");
  for (const WindowInfo* w : kept) TLOG_DEBUG(kTarget, fmt::format("Window title: {}", w->title));
  auto capturable = capturable_window_ids();
  if (!capturable) return fail(capturable.error().context("Failed to get all windows"));
  const std::uint32_t id = kept.front()->window_id;
  if (std::find(capturable->begin(), capturable->end(), id) == capturable->end())
    return fail("No suitable Chrome recording window found");
  return id;
}

AxWalkAnswer collect_ax_text_elements(pf::AXUIElementRef element, std::vector<TextElement>& texts) {
  auto role = ax_string_attribute(element, "AXRole");
  if (!role) return AxWalkAnswer::Continue;
  if (*role == "AXHeading") return AxWalkAnswer::SkipSubtree;
  if (*role != "AXStaticText") return AxWalkAnswer::Continue;
  const std::string text = normalize_ax_text(replace_bidi_controls(
      ax_first_text(element, {"AXValue", "AXTitle", "AXValueDescription", "AXDescription"}).value_or("")));
  auto frame = get_ax_element_frame(element);
  if (!frame) return AxWalkAnswer::Continue;
  TLOG_DEBUG(kTarget, fmt::format("Text: {}, Position: {}", text, element_bounds_text(*frame)));
  if (frame->height < kMinTextSide || frame->width < kMinTextSide) return AxWalkAnswer::Continue;
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty() || is_text_left_out(trimmed)) return AxWalkAnswer::Continue;
  texts.push_back({text, frame->x, frame->y, frame->width, frame->height});
  return AxWalkAnswer::Continue;
}

Result<std::vector<cv::Rect>> find_participant_rois(const cv::Mat& page) {
  if (page.cols <= 2 * kInset || page.rows <= 2 * kInset)
    return fail(fmt::format("A page of {}x{} pixels has no inner part to search", page.cols, page.rows));
  return opencv_result([&] {
    const cv::Mat inset = page(cv::Rect(kInset, kInset, page.cols - 2 * kInset, page.rows - 2 * kInset));
    cv::Mat hsv, blurred, binary, eroded;
    cv::cvtColor(inset, hsv, cv::COLOR_BGR2HSV);
    std::vector<cv::Mat> channels;
    cv::split(hsv, channels);
    cv::GaussianBlur(channels[2], blurred, cv::Size(3, 3), 1.0, 0.0, cv::BORDER_REFLECT_101);
    cv::threshold(blurred, binary, kTileValueThreshold, 255.0, cv::THRESH_BINARY);
    cv::erode(binary, eroded, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1), 1,
              cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(eroded, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> rois;
    for (std::size_t i = 0; i < contours.size(); ++i) {
      const double area = cv::contourArea(contours[i]);
      if (area < kMinTileArea) continue;
      std::vector<cv::Point> polygon;
      cv::approxPolyDP(contours[i], polygon, kTilePolygonTolerance * cv::arcLength(contours[i], true), true);
      if (polygon.size() < kMinTileVertices || polygon.size() > kMaxTileVertices) {
        TLOG_DEBUG(kTarget, fmt::format("Contour {}: invalid polygon, approx_points={}", i, polygon.size()));
        continue;
      }
      const cv::Rect box = cv::boundingRect(contours[i]);
      TLOG_DEBUG(kTarget, fmt::format("Found ROI: x={}, y={}, w={}, h={}, area={}", box.x, box.y, box.width, box.height,
                                      display_number(area)));
      rois.emplace_back(box.x + kInset, box.y + kInset, box.width, box.height);
    }
    TLOG_DEBUG(kTarget, fmt::format("Extracted {} ROI regions", rois.size()));
    return rois;
  });
}

Result<bool> detect_speaking_indicator(const cv::Mat& page, const cv::Rect& rect) {
  auto tile = opencv_result([&] { return page(rect).clone(); });
  if (!tile) return fail(std::move(tile.error()));
  auto border = border_test(*tile);
  if (!border) TLOG_DEBUG(kTarget, fmt::format("Border detection failed: {}", border.error().message()));
  TLOG_DEBUG(kTarget, fmt::format("Border detection: detected={}", border.value_or(false)));
  auto indicator = indicator_test(*tile);
  if (!indicator) TLOG_DEBUG(kTarget, fmt::format("Indicator detection failed: {}", indicator.error().message()));
  TLOG_DEBUG(kTarget, fmt::format("Indicator detection: detected={}", indicator.value_or(false)));
  const bool speaking = border.value_or(false) || indicator.value_or(false);
  TLOG_DEBUG(kTarget, fmt::format("Final result: is_speaking={} (border={}, indicator={})", speaking,
                                  border.value_or(false), indicator.value_or(false)));
  return speaking;
}

Result<std::vector<MeetingAttendee>> extract_meeting_features(const std::vector<TextElement>& texts,
                                                              const RgbaImage& page) {
  TLOG_DEBUG(kTarget, "Extracting features for Chrome/Google Meet");
  TLOG_DEBUG(kTarget, fmt::format("Found {} text elements (relative coordinates)", texts.size()));
  TLOG_DEBUG(kTarget, "Starting meeting feature extraction");
  auto mat = rgba_to_bgr_mat(page);
  if (!mat)
    return fail(mat.error().context("Failed to convert image to Mat").context("Failed to extract meeting features"));
  auto rects = find_participant_rois(*mat);
  if (!rects)
    return fail(rects.error().context("Failed to extract ROI regions").context("Failed to extract meeting features"));

  std::vector<RoiRegion> rois;
  for (std::size_t i = 0; i < rects->size(); ++i) {
    const cv::Rect& r = (*rects)[i];
    TLOG_DEBUG(kTarget, fmt::format("Processing ROI {}/{}: x={}, y={}, w={}, h={}", i + 1, rects->size(), r.x, r.y,
                                    r.width, r.height));
    auto speaking = detect_speaking_indicator(*mat, r);
    if (!speaking) TLOG_DEBUG(kTarget, fmt::format("Failed to detect speaking in ROI {}: {}", i, speaking.error().message()));
    rois.push_back({r.x, r.y, r.width, r.height, speaking.value_or(false)});
    TLOG_DEBUG(kTarget, fmt::format("ROI {} result: speaking={}", i, rois.back().is_speaking));
  }
  TLOG_DEBUG(kTarget, fmt::format("Found {} ROI regions", rois.size()));

  std::vector<MeetingAttendee> attendees;
  for (std::size_t i = 0; i < rois.size(); ++i) {
    const RoiRegion& roi = rois[i];
    TLOG_DEBUG(kTarget, fmt::format("Processing ROI {}: x={}, y={}, w={}, h={}, speaking={}", i, roi.x, roi.y, roi.width,
                                    roi.height, roi.is_speaking));
    auto name = tile_name(texts, roi, i);
    if (!name) continue;
    auto image = tile_picture(page, roi);
    if (!image) TLOG_WARN(kTarget, fmt::format("Failed to extract ROI image: {}", image.error().message()));
    attendees.push_back({std::move(*name), roi.is_speaking, image.value_or("")});
  }
  TLOG_DEBUG(kTarget, fmt::format("Extracted {} attendees, {} speaking", attendees.size(), speaking_count(attendees)));
  return attendees;
}

Result<MeetingAnalysis> analyze_google_meet() {
  const auto chosen = first_client_with_window(MeetingApp::GoogleMeet, find_chrome_meeting_window);
  if (!chosen) return fail("No active Google Meet session found");
  auto window = find_chrome_meeting_window(*chosen);
  if (!window) return fail(std::move(window.error()));

  auto capture = capture_window_image(*window);
  if (!capture) return fail(std::move(capture.error()));
  auto origin = window_origin(*window);
  if (!origin) return fail(std::move(origin.error()));
  auto owner = window_owner_pid(*window);
  if (!owner) return fail(std::move(owner.error()));
  MeetingAnalysis analysis;
  if (auto title = window_name(*window)) {
    analysis.id = extract_meeting_id(*title);
    analysis.title = std::move(*title);
  }

  const double scale = get_device_scale_factor();
  TLOG_DEBUG(kTarget, fmt::format("Device scale factor: {}x", display_number(scale)));

  HeldElement app(pf::AXUIElementCreateApplication(*owner));
  auto found = find_element_by_role(static_cast<pf::AXUIElementRef>(app.get()), "AXWebArea");
  if (!found) return fail(std::move(found.error()));
  HeldElement web_area(*found);
  if (!web_area) return fail("AXWebArea not found");
  auto web = static_cast<pf::AXUIElementRef>(web_area.get());
  auto frame = get_ax_element_frame(web);
  if (!frame) return fail("Failed to get AXWebArea bounds");
  std::vector<TextElement> texts;
  auto walked = walk_ax_tree(
      web, [&](pf::AXUIElementRef e) { return collect_ax_text_elements(e, texts); }, [](pf::AXUIElementRef) {});
  if (!walked) return fail(std::move(walked.error()));

  const double x = (frame->x - origin->x) * scale, y = (frame->y - origin->y) * scale;
  const double width = frame->width * scale, height = frame->height * scale;
  TLOG_DEBUG(kTarget, fmt::format("AXWebArea bounds: x={}, y={}, width={}, height={}", display_number(x),
                                  display_number(y), display_number(width), display_number(height)));
  const double left = std::max(x, 0.0), top = std::max(y, 0.0);
  const RgbaImage page = crop_rgba(*capture, saturating_cast<std::uint32_t>(left), saturating_cast<std::uint32_t>(top),
                                   saturating_cast<std::uint32_t>(std::min(width, capture->width - left)),
                                   saturating_cast<std::uint32_t>(std::min(height, capture->height - top)));
  for (auto& t : texts) t = {std::move(t.text), (t.x - frame->x) * scale, (t.y - frame->y) * scale, t.width * scale,
                             t.height * scale};

  auto attendees = extract_meeting_features(texts, page);
  if (!attendees) return fail(std::move(attendees.error()));
  analysis.attendees = std::move(*attendees);
  auto image = image_to_jpeg_data_url(page);
  if (!image) TLOG_WARN(kTarget, fmt::format("Failed to encode window image: {}", image.error().message()));
  analysis.image = image.value_or("");
  return analysis;
}

}  // namespace tarvex
