#pragma once
// Delay between two tracks by generalised cross-correlation with phase
// transform (GCC-PHAT), and the judgement whether its peak shows an echo.
#include <span>
#include <vector>

namespace tarvex {

struct GccResult {
  // Seconds at 16 kHz; positive when `sig` carries `refsig` later. NaN when a
  // signal is too quiet.
  float tau = 0.0f;
  // 2m + 1 values; entry i holds lag i - m. All zeros when too quiet.
  std::vector<float> correlation;
};

// `sig` and `refsig` must have the same length m (the thread aborts otherwise).
GccResult gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig);

// Whether the correlation peak at tau is a plausible, clear echo.
bool assess_echo_correlation(float tau, std::span<const float> correlation);

}  // namespace tarvex
