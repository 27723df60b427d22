#pragma once
// Picture helpers of the analyzers: cuts of window pictures, their OpenCV
// form, PNG files, and the float-to-integer rule of pixel positions.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "meeting_analyzer/utils.hpp"
#include "result.hpp"

namespace tarvex {

// Truncated toward zero, saturated at the type's limits; NaN gives 0.
template <std::integral I>
I saturating_cast(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// The rectangle's pixels as a new picture, row by row; the rectangle is first
// limited to the picture, so the cut may be empty.
RgbaImage crop_rgba(const RgbaImage& picture, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                    std::uint32_t height);

// Three 8-bit channels in B, G, R order, alpha dropped; the Mat owns its data.
Result<cv::Mat> rgba_to_bgr_mat(const RgbaImage& picture);

// An 8-bit RGBA PNG file's bytes.
Result<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& picture);

// Runs OpenCV code, turning its exceptions into errors.
template <class F>
auto opencv_result(F&& f) -> Result<std::invoke_result_t<F>> {
  try {
    return f();
  } catch (const cv::Exception& e) {
    return fail(e.what());
  }
}

}  // namespace tarvex
