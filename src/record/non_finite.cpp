#include "record/non_finite.hpp"

#include <bit>

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvex {

std::size_t zero_non_finite(std::span<float> samples) {
  constexpr std::uint32_t kExponent = 0x7f80'0000u;  // all ones: infinity or NaN
  // Integer masks, no branch: the same cost whatever the samples hold
  // (bench/non_finite_bench.cpp).
  std::size_t count = 0;
  for (float& s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    const std::uint32_t bad = (bits & kExponent) == kExponent;  // 1 or 0
    count += bad;
    s = std::bit_cast<float>(bits & (bad - 1u));
  }
  return count;
}

void warn_non_finite(std::string_view target, std::string_view source, std::uint64_t count) {
  if (count == 0) return;
  TLOG_WARN(target, fmt::format("Replaced {} non-finite samples (NaN or infinity) by 0", count), {{"source", source}});
}

}  // namespace tarvex
