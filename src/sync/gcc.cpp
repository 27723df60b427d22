#include "sync/gcc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <experimental/simd>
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

namespace stdx = std::experimental;
// Sixteen values side by side (vector code on every target).
using Lanes = stdx::fixed_size_simd<float, 16>;
constexpr std::size_t kLanes = Lanes::size();

Lanes load(const float* p) { return Lanes(p, stdx::element_aligned); }

// Running-mean (Welford) form, stable in 32-bit floats over 65537 values. Its
// division per value is a chain no core runs fast, so kLanes running means
// each take every kLanes-th value side by side and are then merged pairwise
// (Chan et al.), which is as stable.
MeanVariance mean_variance(std::span<const float> x) {
  const std::size_t blocks = x.size() / kLanes;
  Lanes mean = 0.0f;
  Lanes m2 = 0.0f;
  for (std::size_t b = 0; b < blocks; ++b) {
    const Lanes v = load(x.data() + b * kLanes);
    const Lanes d = v - mean;
    mean += d / static_cast<float>(b + 1);
    m2 += d * (v - mean);
  }
  float total_mean = 0.0f;
  float total_m2 = 0.0f;
  float total_count = 0.0f;
  if (blocks > 0) {
    const auto count = static_cast<float>(blocks);
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float sum_count = total_count + count;
      const float delta = mean[l] - total_mean;
      total_mean += delta * (count / sum_count);
      total_m2 += m2[l] + delta * delta * (total_count * count / sum_count);
      total_count = sum_count;
    }
  }
  // The values past the last whole block, one by one.
  for (std::size_t i = blocks * kLanes; i < x.size(); ++i) {
    const float d = x[i] - total_mean;
    total_count += 1.0f;
    total_mean += d / total_count;
    total_m2 += d * (x[i] - total_mean);
  }
  MeanVariance out;
  out.mean = total_mean;
  if (x.size() >= 2) out.variance = total_m2 / static_cast<float>(x.size() - 1);
  return out;
}

float sum_of(std::span<const float> x) {
  const std::size_t blocks = x.size() / kLanes;
  Lanes lanes = 0.0f;
  for (std::size_t b = 0; b < blocks; ++b) lanes += load(x.data() + b * kLanes);
  float sum = stdx::reduce(lanes);
  for (std::size_t i = blocks * kLanes; i < x.size(); ++i) sum += x[i];
  return sum;
}

// The largest value, as a scan from the front that keeps the first value and
// takes each later one only when it is greater: a NaN is never taken.
float largest(std::span<const float> x) {
  const std::size_t blocks = x.size() / kLanes;
  Lanes lanes = x[0];
  for (std::size_t b = 0; b < blocks; ++b) {
    const Lanes v = load(x.data() + b * kLanes);
    stdx::where(v > lanes, lanes) = v;
  }
  float best = x[0];
  for (std::size_t l = 0; l < kLanes; ++l)
    if (lanes[l] > best) best = lanes[l];
  for (std::size_t i = blocks * kLanes; i < x.size(); ++i)
    if (x[i] > best) best = x[i];
  return best;
}

// The index of the largest value, the last among equal ones; 0 when the first
// value is NaN, which nothing compares greater than or equal to.
std::size_t peak_index(std::span<const float> x) {
  const float best = largest(x);
  for (std::size_t i = x.size(); i-- > 0;)
    if (x[i] == best) return i;
  return 0;
}

// x[k] = R / (|R| + 1e-15) with R = x[k] * conj(y[k]), for every bin. |R| is
// taken in floats: for tracks of 32768 samples its square overflows only for
// samples above 10^5, far beyond any audio level.
void phase_transform(std::span<std::complex<float>> x, std::span<const std::complex<float>> y) {
  auto* xp = reinterpret_cast<float*>(x.data());
  const auto* yp = reinterpret_cast<const float*>(y.data());
  auto one = [](float xr, float xi, float yr, float yi, float& re, float& im) {
    re = xr * yr + xi * yi;
    im = xi * yr - xr * yi;
  };
  const std::size_t blocks = x.size() / kLanes;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* xb = xp + 2 * b * kLanes;
    const float* yb = yp + 2 * b * kLanes;
    alignas(64) float re[kLanes], im[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) one(xb[2 * j], xb[2 * j + 1], yb[2 * j], yb[2 * j + 1], re[j], im[j]);
    const Lanes r(re, stdx::vector_aligned), i(im, stdx::vector_aligned);
    const Lanes den = stdx::sqrt(r * r + i * i) + kPhatEpsilon;
    (r / den).copy_to(re, stdx::vector_aligned);
    (i / den).copy_to(im, stdx::vector_aligned);
    for (std::size_t j = 0; j < kLanes; ++j) {
      xb[2 * j] = re[j];
      xb[2 * j + 1] = im[j];
    }
  }
  for (std::size_t k = blocks * kLanes; k < x.size(); ++k) {
    float re, im;
    one(x[k].real(), x[k].imag(), y[k].real(), y[k].imag(), re, im);
    const float den = std::sqrt(re * re + im * im) + kPhatEpsilon;
    x[k] = {re / den, im / den};
  }
}

}  // namespace

void GccScratch::reserve(std::size_t m) {
  samples.reserve(2 * m);
  sig_spectrum.reserve(m + 1);
  ref_spectrum.reserve(m + 1);
}

GccResult gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig) {
  GccScratch scratch;
  GccResult out;
  gcc_phat_delay(sig, refsig, scratch, out);
  return out;
}

void gcc_phat_delay(std::span<const float> sig, std::span<const float> refsig, GccScratch& scratch, GccResult& out) {
  if (sig.size() != refsig.size())
    abort_thread(fmt::format("sig and refsig must have the same length, got {} and {}", sig.size(), refsig.size()));
  const std::size_t m = sig.size();
  const std::size_t n = 2 * m;

  const float v_sig = mean_variance(sig).variance;
  const float v_ref = mean_variance(refsig).variance;
  if (m < 2 || v_sig < kQuietVariance || v_ref < kQuietVariance) {
    TLOG_DEBUG(kTarget, fmt::format("Sig or Refsig is too quiet: sig={:.6f}, refsig={:.6f}", v_sig, v_ref));
    out.tau = std::numeric_limits<float>::quiet_NaN();
    out.correlation.assign(n + 1, 0.0f);
    return;
  }

  // Zero-padded to twice the length so the circular correlation holds every lag once.
  FftVector<float>& buf = scratch.samples;
  FftVector<std::complex<float>>& x_spec = scratch.sig_spectrum;
  FftVector<std::complex<float>>& y_spec = scratch.ref_spectrum;
  buf.resize(n);
  x_spec.resize(m + 1);
  y_spec.resize(m + 1);
  std::copy(sig.begin(), sig.end(), buf.begin());
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(m), buf.end(), 0.0f);
  rfft_forward(buf, x_spec);
  std::copy(refsig.begin(), refsig.end(), buf.begin());
  rfft_forward(buf, y_spec);

  phase_transform(x_spec, y_spec);
  x_spec[0].imag(0.0f);
  x_spec[m].imag(0.0f);
  rfft_inverse(x_spec, buf);
  const float scale = 1.0f / static_cast<float>(n);

  // Centre: lags -m .. -1 from the upper half, then lags 0 .. m.
  out.correlation.resize(n + 1);
  for (std::size_t i = 0; i < m; ++i) out.correlation[i] = buf[m + i] * scale;
  for (std::size_t i = 0; i <= m; ++i) out.correlation[m + i] = buf[i] * scale;

  const std::size_t peak = peak_index(out.correlation);
  const auto lag = static_cast<std::int32_t>(peak) - static_cast<std::int32_t>(m);
  out.tau = static_cast<float>(lag) / kSampleRate;
}

bool assess_echo_correlation(float tau, std::span<const float> correlation) {
  if (std::abs(tau) > kMaxDelaySeconds) {
    TLOG_DEBUG(kTarget,
               fmt::format("Delay {:.6f}s exceeds maximum reasonable delay of {:.3f}s", tau, kMaxDelaySeconds));
    return false;
  }
  if (correlation.empty()) return false;

  const float max_corr = largest(correlation);
  const float avg_corr = sum_of(correlation) / static_cast<float>(correlation.size());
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
