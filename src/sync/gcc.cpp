#include "sync/gcc.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "fft.hpp"
#include "logging.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {

constexpr const char* kTarget = "tarvex_recorder::sync::gcc";
constexpr float kSampleRate = 16000.0f;
constexpr float kQuietVariance = 1e-5f;
constexpr float kPhatEpsilon = 1e-15f;
constexpr float kMaxDelaySeconds = 0.5f;
constexpr float kMinPeak = 0.1f;
constexpr float kPeakToNoise = 2.0f;
constexpr float kQualityEpsilon = 1e-10f;

struct MeanVariance {
  float mean = 0.0f;
  float variance = 0.0f;  // sample variance, divided by count - 1; 0 below two values
};

// Running-mean (Welford) form: stable in 32-bit floats over 32768 samples.
MeanVariance mean_variance(std::span<const float> x) {
  float mean = 0.0f;
  float m2 = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float d = x[i] - mean;
    mean += d / static_cast<float>(i + 1);
    m2 += d * (x[i] - mean);
  }
  MeanVariance out;
  out.mean = mean;
  if (x.size() >= 2) out.variance = m2 / static_cast<float>(x.size() - 1);
  return out;
}

}  // namespace

GccResult gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig) {
  if (sig.size() != refsig.size())
    abort_thread(fmt::format("sig and refsig must have the same length, got {} and {}", sig.size(), refsig.size()));
  const std::size_t m = sig.size();
  const std::size_t n = 2 * m;
  GccResult out;

  const float v_sig = mean_variance(sig).variance;
  const float v_ref = mean_variance(refsig).variance;
  if (m < 2 || v_sig < kQuietVariance || v_ref < kQuietVariance) {
    TLOG_DEBUG(kTarget, fmt::format("Sig or Refsig is too quiet: sig={:.6f}, refsig={:.6f}", v_sig, v_ref));
    out.tau = std::numeric_limits<float>::quiet_NaN();
    out.correlation.assign(n + 1, 0.0f);
    return out;
  }

  // Zero-padded to twice the length so the circular correlation holds every lag once.
  std::vector<float> buf(n, 0.0f);
  std::vector<std::complex<float>> x_spec(m + 1);
  std::vector<std::complex<float>> y_spec(m + 1);
  std::copy(sig.begin(), sig.end(), buf.begin());
  rfft_forward(buf, x_spec);
  std::copy(refsig.begin(), refsig.end(), buf.begin());
  rfft_forward(buf, y_spec);

  for (std::size_t k = 0; k <= m; ++k) {
    const std::complex<float> r = x_spec[k] * std::conj(y_spec[k]);
    const float mag = std::hypot(r.real(), r.imag());
    x_spec[k] = r / (mag + kPhatEpsilon);
  }
  x_spec[0].imag(0.0f);
  x_spec[m].imag(0.0f);
  rfft_inverse(x_spec, buf);
  const float scale = 1.0f / static_cast<float>(n);

  // Centre: lags -m .. -1 from the upper half, then lags 0 .. m.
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
  const auto lag = static_cast<std::int32_t>(peak) - static_cast<std::int32_t>(m);
  out.tau = static_cast<float>(lag) / kSampleRate;
  return out;
}

bool assess_echo_correlation(float tau, std::span<const float> correlation) {
  if (std::abs(tau) > kMaxDelaySeconds) {
    TLOG_DEBUG(kTarget,
               fmt::format("Delay {:.6f}s exceeds maximum reasonable delay of {:.3f}s", tau, kMaxDelaySeconds));
    return false;
  }
  if (correlation.empty()) return false;

  float max_corr = correlation[0];
  float sum = 0.0f;
  for (float c : correlation) {
    if (c > max_corr) max_corr = c;
    sum += c;
  }
  const float avg_corr = sum / static_cast<float>(correlation.size());
  const float std_dev = std::sqrt(mean_variance(correlation).variance);
  const float noise_floor = avg_corr + std_dev;

  const bool peak_above_thresh = max_corr > kMinPeak;
  const bool peak_to_noise_ok = max_corr > kPeakToNoise * noise_floor;
  const float quality = max_corr / (noise_floor + kQualityEpsilon);
  TLOG_DEBUG(kTarget, fmt::format("Echo detection analysis: max_corr={:.4f}, avg_corr={:.4f}, noise_floor={:.4f}, "
                                  "quality={:.2f}, peak_above_thresh={}, peak_to_noise_ok={}",
                                  max_corr, avg_corr, noise_floor, quality, peak_above_thresh, peak_to_noise_ok));
  if (peak_above_thresh && peak_to_noise_ok) {
    TLOG_DEBUG(kTarget, fmt::format("Strong echo correlation detected (quality: {:.2f})", quality));
    return true;
  }
  TLOG_DEBUG(
      kTarget,
      fmt::format("Weak echo correlation (quality: {:.2f}) - may indicate no echo or poor signal quality", quality));
  return false;
}

}  // namespace tarvex
