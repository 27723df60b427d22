#pragma once
#include <cstdint>

namespace tarvex {

// Monotonic host time in nanoseconds (ticks scaled by the timebase, queried on
// every call). A failing timebase query aborts the calling thread.
std::uint64_t monotonic_now_ns();

}  // namespace tarvex
