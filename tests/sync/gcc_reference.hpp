#pragma once
// The delay estimate as it was first built, on KissFFT with one running mean
// per statistic: the reference the product's vector code and FFT library must
// agree with on the delay and the verdict.
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace tarvex::testing {

struct ReferenceGcc {
  float tau = 0.0f;
  std::vector<float> correlation;
};

inline float reference_variance(std::span<const float> x) {
  float mean = 0.0f;
  float m2 = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float d = x[i] - mean;
    mean += d / static_cast<float>(i + 1);
    m2 += d * (x[i] - mean);
  }
  return x.size() >= 2 ? m2 / static_cast<float>(x.size() - 1) : 0.0f;
}

inline ReferenceGcc reference_gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig) {
  const std::size_t m = sig.size();
  const std::size_t n = 2 * m;
  ReferenceGcc out;
  if (m < 2 || reference_variance(sig) < 1e-5f || reference_variance(refsig) < 1e-5f) {
    out.tau = std::numeric_limits<float>::quiet_NaN();
    out.correlation.assign(n + 1, 0.0f);
    return out;
  }
  using Cfg = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, decltype(&kiss_fftr_free)>;
  const Cfg forward(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr), &kiss_fftr_free);
  const Cfg inverse(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr), &kiss_fftr_free);
  std::vector<float> buf(n, 0.0f);
  std::vector<std::complex<float>> x_spec(m + 1), y_spec(m + 1);
  std::copy(sig.begin(), sig.end(), buf.begin());
  kiss_fftr(forward.get(), buf.data(), reinterpret_cast<kiss_fft_cpx*>(x_spec.data()));
  std::copy(refsig.begin(), refsig.end(), buf.begin());
  kiss_fftr(forward.get(), buf.data(), reinterpret_cast<kiss_fft_cpx*>(y_spec.data()));
  for (std::size_t k = 0; k <= m; ++k) {
    const std::complex<float> r = x_spec[k] * std::conj(y_spec[k]);
    x_spec[k] = r / (std::hypot(r.real(), r.imag()) + 1e-15f);
  }
  x_spec[0].imag(0.0f);
  x_spec[m].imag(0.0f);
  kiss_fftri(inverse.get(), reinterpret_cast<const kiss_fft_cpx*>(x_spec.data()), buf.data());
  const float scale = 1.0f / static_cast<float>(n);
  out.correlation.resize(n + 1);
  for (std::size_t i = 0; i < m; ++i) out.correlation[i] = buf[m + i] * scale;
  for (std::size_t i = 0; i <= m; ++i) out.correlation[m + i] = buf[i] * scale;
  std::size_t peak = 0;
  float best = out.correlation[0];
  for (std::size_t i = 1; i < out.correlation.size(); ++i) {
    if (out.correlation[i] >= best) {
      best = out.correlation[i];
      peak = i;
    }
  }
  out.tau = static_cast<float>(static_cast<std::int32_t>(peak) - static_cast<std::int32_t>(m)) / 16000.0f;
  return out;
}

inline bool reference_assess_echo_correlation(float tau, std::span<const float> correlation) {
  if (std::abs(tau) > 0.5f || correlation.empty()) return false;
  float max_corr = correlation[0];
  float sum = 0.0f;
  for (float c : correlation) {
    if (c > max_corr) max_corr = c;
    sum += c;
  }
  const float avg_corr = sum / static_cast<float>(correlation.size());
  const float noise_floor = avg_corr + std::sqrt(reference_variance(correlation));
  return max_corr > 0.1f && max_corr > 2.0f * noise_floor;
}

}  // namespace tarvex::testing
