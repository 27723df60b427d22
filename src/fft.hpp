#pragma once
// Real FFT over KissFFT: forward and inverse, unnormalised, any even size.
// Plans are cached per size, built once, and safe to use from several threads.
#include <complex>
#include <cstddef>
#include <span>

namespace tarvex {

// in: n real samples; out: n/2 + 1 complex bins.
void rfft_forward(std::span<const float> in, std::span<std::complex<float>> out);
// in: n/2 + 1 complex bins; out: n real samples, scaled by n (unnormalised).
void rfft_inverse(std::span<const std::complex<float>> in, std::span<float> out);

}  // namespace tarvex
