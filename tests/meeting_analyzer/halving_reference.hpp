#pragma once
// The first widened Lanczos-3 halving, one plain loop per pass with weights
// made per call: what the vector code must agree with to one level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "meeting_analyzer/utils.hpp"

namespace tarvex::reference {

struct HalvingTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output i, back to back
  std::vector<std::size_t> offset;
};

inline double lanczos3(double t) {
  t = std::fabs(t);
  if (t < 1e-12) return 1.0;
  if (t >= 3.0) return 0.0;
  const double a = std::numbers::pi * t;
  return 3.0 * std::sin(a) * std::sin(a / 3.0) / (a * a);
}

inline HalvingTaps lanczos_taps(std::uint32_t src, std::uint32_t dst) {
  HalvingTaps t;
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio - 0.5;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::ceil(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src - 1, std::floor(center + support)));
    t.first.push_back(static_cast<std::uint32_t>(lo));
    t.offset.push_back(t.weights.size());
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t j = lo; j <= hi; ++j) {
      w.push_back(lanczos3((static_cast<double>(j) - center) / scale));
      sum += w.back();
    }
    for (double x : w) t.weights.push_back(static_cast<float>(sum != 0 ? x / sum : 0));
    t.count.push_back(static_cast<std::uint32_t>(w.size()));
  }
  return t;
}

inline std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f));
}

inline RgbImage reduce_to_half(const RgbaImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  RgbImage out{w / 2, h / 2, {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (out.width == 0 || out.height == 0) return out;
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  const HalvingTaps vertical = lanczos_taps(h, out.height);
  const HalvingTaps horizontal = lanczos_taps(w, out.width);
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      const float weight = vertical.weights[vertical.offset[y] + k];
      const std::uint8_t* src = image.pixels.data() + (vertical.first[y] + k) * row;
      for (std::size_t i = 0; i < row; ++i) acc[i] += weight * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.width * 3;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      float sum[3] = {0, 0, 0};
      for (std::uint32_t k = 0; k < horizontal.count[x]; ++k) {
        const float weight = horizontal.weights[horizontal.offset[x] + k];
        const float* s = acc.data() + static_cast<std::size_t>(horizontal.first[x] + k) * 4;
        sum[0] += weight * s[0];
        sum[1] += weight * s[1];
        sum[2] += weight * s[2];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = to_byte(sum[c]);
    }
  }
  return out;
}

}  // namespace tarvex::reference
