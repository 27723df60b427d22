#include "sync/snr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPowerFloor = 1e-8f;
constexpr float kSnrLimitDb = 40.0f;
constexpr float kNoiseBelow = 0.4f;
constexpr float kSpeechAbove = 0.6f;

}  // namespace

std::vector<float> hann_window(std::size_t length, std::size_t span) {
  if (span < 2) return std::vector<float>(length, 1.0f);
  std::vector<float> w(length);
  const float denom = static_cast<float>(span - 1);
  for (std::size_t i = 0; i < length; ++i) w[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * kTwoPi / denom));
  return w;
}

Result<SnrEstimator> snr_estimator_new(std::size_t frame_size, std::size_t hop_size, float alpha) {
  if (!(alpha >= 0.0f && alpha <= 1.0f)) return fail("Alpha must be between 0.0 and 1.0");
  SnrEstimator est;
  est.frame_size_ = frame_size;
  est.hop_size_ = hop_size;
  est.alpha_ = alpha;
  est.frame_.assign(frame_size, 0.0f);
  est.window_ = hann_window(frame_size, frame_size);
  est.windowed_.assign(frame_size, 0.0f);
  est.spectrum_.assign(frame_size / 2 + 1, {});
  est.noise_psd_.assign(frame_size / 2 + 1, 0.0f);
  est.signal_psd_.assign(frame_size / 2 + 1, 0.0f);
  return est;
}

float snr_estimate(SnrEstimator& est, std::span<const float> block, float voice_probability) {
  const std::size_t hop = est.hop_size_;
  const std::size_t frame = est.frame_size_;
  if (block.size() != hop)
    abort_thread(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", block.size(), hop));
  if (frame < hop) abort_thread(fmt::format("assertion failed: frame_size >= hop_size ({} < {})", frame, hop));

  std::memmove(est.frame_.data(), est.frame_.data() + hop, (frame - hop) * sizeof(float));
  std::memcpy(est.frame_.data() + (frame - hop), block.data(), hop * sizeof(float));
  for (std::size_t i = 0; i < frame; ++i) est.windowed_[i] = est.frame_[i] * est.window_[i];
  rfft_forward(est.windowed_, est.spectrum_);

  const float a = est.alpha_;
  const float b = 1.0f - a;
  const std::size_t bins = est.spectrum_.size();
  if (voice_probability < kNoiseBelow) {
    for (std::size_t k = 0; k < bins; ++k) {
      const std::complex<float> x = est.spectrum_[k];
      est.noise_psd_[k] = a * est.noise_psd_[k] + b * (x.real() * x.real() + x.imag() * x.imag());
    }
  } else if (voice_probability > kSpeechAbove) {
    for (std::size_t k = 0; k < bins; ++k) {
      const std::complex<float> x = est.spectrum_[k];
      est.signal_psd_[k] = a * est.signal_psd_[k] + b * (x.real() * x.real() + x.imag() * x.imag());
    }
  }

  float noise_sum = 0.0f;
  float signal_sum = 0.0f;
  for (std::size_t k = 0; k < bins; ++k) {
    noise_sum += std::max(est.noise_psd_[k], kPowerFloor);
    signal_sum += std::max(est.signal_psd_[k] - kPowerFloor, kPowerFloor);
  }
  const float ratio = noise_sum > kPowerFloor ? std::max(signal_sum / noise_sum, kPowerFloor) : 1.0f;
  est.last_snr_db_ = std::clamp(10.0f * std::log10(ratio), -kSnrLimitDb, kSnrLimitDb);
  est.smoothed_snr_db_ = a * est.smoothed_snr_db_ + b * est.last_snr_db_;
  return est.smoothed_snr_db_;
}

}  // namespace tarvex
