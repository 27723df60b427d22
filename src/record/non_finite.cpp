#include "record/non_finite.hpp"

#include <bit>

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvex {

std::size_t zero_non_finite(std::span<float> samples) {
  constexpr std::uint32_t kExponent = 0x7f80'0000u;  // all ones: infinity or NaN
  std::size_t count = 0;
  for (float& s : samples) {
    const bool bad = (std::bit_cast<std::uint32_t>(s) & kExponent) == kExponent;
    count += bad;
    s = bad ? 0.0f : s;
  }
  return count;
}

void warn_non_finite(std::string_view target, std::string_view source, std::uint64_t count) {
  if (count == 0) return;
  TLOG_WARN(target, fmt::format("Replaced {} non-finite samples (NaN or infinity) by 0", count), {{"source", source}});
}

}  // namespace tarvex
