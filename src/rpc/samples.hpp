#pragma once
// The sample conversions every session uses on its way to the writers and the
// speech service.
#include <cstdint>
#include <span>
#include <vector>

namespace tarvex {

// Clamps to [-1, 1], scales by 32767 and rounds half away from zero; NaN gives 0.
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples);

// Two bytes per sample, low byte first.
std::vector<std::uint8_t> samples_to_le_bytes(std::span<const std::int16_t> samples);

}  // namespace tarvex
