#include "meeting_analyzer/apps/picture.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "png.hpp"

namespace tarvex {

RgbaImage crop_rgba(const RgbaImage& picture, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                    std::uint32_t height) {
  left = std::min(left, picture.width);
  top = std::min(top, picture.height);
  width = std::min(width, picture.width - left);
  height = std::min(height, picture.height - top);
  RgbaImage out{width, height, {}};
  if (width == 0 || height == 0) return out;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const std::size_t src_row = static_cast<std::size_t>(picture.width) * 4;
  const std::size_t dst_row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(out.pixels.data() + y * dst_row, picture.pixels.data() + (top + y) * src_row + left * 4, dst_row);
  return out;
}

Result<cv::Mat> rgba_to_bgr_mat(const RgbaImage& picture) {
  if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
    return fail(fmt::format("Image data of {} bytes does not fit a {}x{} RGBA image", picture.pixels.size(),
                            picture.width, picture.height));
  return opencv_result([&] {
    // A view of the caller's bytes; cvtColor writes the owned copy.
    const cv::Mat rgba(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC4,
                       const_cast<std::uint8_t*>(picture.pixels.data()));
    cv::Mat bgr;
    if (!rgba.empty()) cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    else bgr.create(rgba.rows, rgba.cols, CV_8UC3);
    return bgr;
  });
}

Result<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& picture) {
  return encode_png_rgba(picture.width, picture.height, picture.pixels);
}

}  // namespace tarvex
