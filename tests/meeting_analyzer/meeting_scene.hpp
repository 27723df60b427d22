#pragma once
// Meeting windows for the analyzer tests: one layout in screen points gives
// both the scene (processes, windows, accessibility trees) and the window's
// picture, drawn with OpenCV at the display's scale.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/scene.hpp"
#include "rpc/sealed.hpp"
#include "support/files.hpp"

namespace tarvex::testkit {

using Json = nlohmann::json;

// Global screen points.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

// The accessibility frame of a box.
inline Json ax_frame(const Box& b) {
  return {{"AXPosition", {{"point", {b.x, b.y}}}}, {"AXSize", {{"size", {b.width, b.height}}}}};
}

// An element of `role` with the frame and further attributes given.
inline Json ax_element(const std::string& role, const std::optional<Box>& frame = std::nullopt, Json more = Json::object()) {
  Json e = {{"AXRole", role}};
  if (frame) e.update(ax_frame(*frame));
  e.update(more);
  return e;
}

// A window in points and its picture in pixels (B, G, R), origin at the
// window's top left corner.
class WindowLayout {
 public:
  WindowLayout(Box bounds, double scale, cv::Scalar background)
      : bounds_(bounds),
        scale_(scale),
        picture_(static_cast<int>(bounds.height * scale), static_cast<int>(bounds.width * scale), CV_8UC3, background) {}

  const Box& bounds() const { return bounds_; }
  double scale() const { return scale_; }
  cv::Mat& picture() { return picture_; }
  const cv::Mat& picture() const { return picture_; }

  // The pixels of a box given in screen points.
  cv::Rect pixels(const Box& b) const {
    return {static_cast<int>((b.x - bounds_.x) * scale_), static_cast<int>((b.y - bounds_.y) * scale_),
            static_cast<int>(b.width * scale_), static_cast<int>(b.height * scale_)};
  }
  // A box of `width` x `height` pixels at pixel (x, y) of the picture, in points.
  Box points(int x, int y, int width, int height) const {
    return {bounds_.x + x / scale_, bounds_.y + y / scale_, width / scale_, height / scale_};
  }

  // The window server's entry of this window.
  Json entry(std::uint32_t number, std::int32_t pid, const std::string& owner, const std::optional<std::string>& title,
             Json more = Json::object()) const {
    Json w = {{"kCGWindowNumber", number},
              {"kCGWindowOwnerPID", pid},
              {"kCGWindowOwnerName", owner},
              {"kCGWindowIsOnscreen", true},
              {"kCGWindowLayer", 0},
              {"kCGWindowSharingState", 1},
              {"kCGWindowBounds", {{"X", bounds_.x}, {"Y", bounds_.y}, {"Width", bounds_.width}, {"Height", bounds_.height}}}};
    if (title) w["kCGWindowName"] = *title;
    w.update(more);
    return w;
  }

 private:
  Box bounds_;
  double scale_;
  cv::Mat picture_;
};

// A scene built in code; window pictures are PNG files in a folder of its own.
class SceneBuilder {
 public:
  explicit SceneBuilder(double scale = 2.0) {
    doc_ = {{"version", 1}, {"processes", Json::array()}, {"windows", Json::array()}, {"window_images", Json::object()},
            {"faults", Json::array()}, {"app_kit", {{"backing_scale_factor", scale}}}};
  }

  Json& doc() { return doc_; }

  // A process whose name NSWorkspace and libproc both give; with `audio` it
  // runs input and output. The returned entry takes its "ax" tree.
  Json& process(std::int32_t pid, const std::string& name, bool audio = true, Json more = Json::object()) {
    Json p = {{"pid", pid}, {"name", name}, {"application", {{"name", name}}}};
    if (audio) p["audio"] = Json::array({{{"piri", 1}, {"piro", 1}}});
    p.update(more);
    doc_["processes"].push_back(std::move(p));
    return doc_["processes"].back();
  }

  void window(Json entry) { doc_["windows"].push_back(std::move(entry)); }

  void picture(std::uint32_t number, const cv::Mat& picture) {
    const std::string path = dir_->file("window_" + std::to_string(number) + ".png");
    ASSERT_TRUE(cv::imwrite(path, picture));
    doc_["window_images"][std::to_string(number)] = path;
  }

  void fault(Json f) { doc_["faults"].push_back(std::move(f)); }

  void activate() const { platform::use_scene_for_testing(doc_.dump()); }

 private:
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  Json doc_;
};

// The picture of a JPEG data URL (B, G, R); empty when it is none.
inline cv::Mat decode_data_url(const std::string& url) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  if (!url.starts_with(prefix)) return {};
  auto bytes = base64_decode_strict(std::string_view(url).substr(prefix.size()));
  if (!bytes) return {};
  return cv::imdecode(*bytes, cv::IMREAD_COLOR);
}

// The picture is a JPEG of half the source's size whose mean colour is the
// source's, within what JPEG and the halving change.
inline void expect_half_size_jpeg(const std::optional<std::string>& url, const cv::Mat& source) {
  ASSERT_TRUE(url.has_value());
  const cv::Mat jpeg = decode_data_url(*url);
  ASSERT_FALSE(jpeg.empty()) << url->substr(0, 40);
  EXPECT_EQ(jpeg.cols, source.cols / 2);
  EXPECT_EQ(jpeg.rows, source.rows / 2);
  const cv::Scalar want = cv::mean(source), got = cv::mean(jpeg);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6.0) << "channel " << c;
}

}  // namespace tarvex::testkit
