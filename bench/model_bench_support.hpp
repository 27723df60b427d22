#pragma once
// What the model benchmarks share: the 128 ms step, the peers' 16-bit input, and
// the time-per-step counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvex::bench {

inline constexpr std::size_t kStep = 2048;

inline std::size_t whole_steps(std::size_t n) { return n / kStep * kStep; }

inline std::int16_t to_i16(float v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

// Wall time per 2048-sample step of `samples` processed once per iteration.
inline void per_step_counter(benchmark::State& state, std::size_t samples, const char* name = "step_time") {
  state.counters[name] = benchmark::Counter(static_cast<double>(samples / kStep),
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace tarvex::bench
