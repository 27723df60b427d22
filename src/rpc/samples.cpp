#include "rpc/samples.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex {

std::vector<std::int16_t> samples_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float x) -> std::int16_t {
    if (std::isnan(x)) return 0;
    // Within [-32767, 32767] after the clamp, so the cast cannot overflow.
    return static_cast<std::int16_t>(std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  });
  return out;
}

std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace tarvex
