#pragma once
// Stand-in for the host tick clock: mach_absolute_time and mach_timebase_info.
// Ticks are CLOCK_MONOTONIC nanoseconds scaled by the inverse of the timebase,
// so ticks * numer / denom always gives nanoseconds. Tests may set another
// timebase, or make the timebase query fail.
#include <cstdint>

namespace tarvex::platform {

using kern_return_t = int;
constexpr kern_return_t KERN_SUCCESS = 0;

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};

std::uint64_t mach_absolute_time();
kern_return_t mach_timebase_info(mach_timebase_info_data_t* info);

// Test controls.
void set_timebase_for_testing(std::uint32_t numer, std::uint32_t denom);
void set_timebase_failure_for_testing(kern_return_t code);  // 0 clears

}  // namespace tarvex::platform
