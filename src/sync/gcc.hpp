#pragma once
// Delay between two tracks by generalised cross-correlation with phase
// transform (GCC-PHAT), and the judgement whether its peak shows an echo.
#include <complex>
#include <span>
#include <vector>

#include "fft.hpp"

namespace tarvex {

struct GccResult {
  // Seconds at 16 kHz; positive when `sig` carries `refsig` later. NaN when a
  // signal is too quiet.
  float tau = 0.0f;
  // 2m + 1 values; entry i holds lag i - m. All zeros when too quiet.
  std::vector<float> correlation;
};

// The transform's working buffers, kept by a caller that analyses again and
// again so that no analysis allocates (and faults in) a megabyte of its own.
struct GccScratch {
  FftVector<float> samples;
  FftVector<std::complex<float>> sig_spectrum;
  FftVector<std::complex<float>> ref_spectrum;
  // Room for tracks of up to m samples each.
  void reserve(std::size_t m);
};

// `sig` and `refsig` must have the same length m (the thread aborts otherwise).
GccResult gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig);
// The same into `out`, whose correlation keeps its capacity from call to call.
void gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig, GccScratch& scratch, GccResult& out);

// Whether the correlation peak at tau is a plausible, clear echo.
bool assess_echo_correlation(float tau, std::span<const float> correlation);

}  // namespace tarvex
