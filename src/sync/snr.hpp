#pragma once
// Signal-to-noise estimate of one track, block by block: the noise spectrum is
// learnt from blocks the voice detector calls silent, the speech spectrum from
// voiced ones. Also the Hann window shared by the spectral code.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "result.hpp"

namespace tarvex {

// w[i] = 0.5 * (1 - cos(i * 2pi / (span - 1))) for i < length; span == length
// gives the symmetric window with zeros at both ends. A span below 2 gives ones.
std::vector<float> hann_window(std::size_t length, std::size_t span);

class SnrEstimator {
 public:
  std::size_t frame_size() const { return frame_size_; }
  std::size_t hop_size() const { return hop_size_; }
  float alpha() const { return alpha_; }
  float last_snr_db() const { return last_snr_db_; }
  float smoothed_snr_db() const { return smoothed_snr_db_; }
  const std::vector<float>& noise_psd() const { return noise_psd_; }
  const std::vector<float>& signal_psd() const { return signal_psd_; }

 private:
  friend Result<SnrEstimator> snr_estimator_new(std::size_t frame_size, std::size_t hop_size, float alpha);
  friend float snr_estimate(SnrEstimator& est, std::span<const float> block, float voice_probability);
  SnrEstimator() = default;

  std::size_t frame_size_ = 0;
  std::size_t hop_size_ = 0;
  float alpha_ = 0.0f;
  std::vector<float> frame_;
  std::vector<float> window_;
  std::vector<float> windowed_;
  std::vector<std::complex<float>> spectrum_;
  std::vector<float> noise_psd_;
  std::vector<float> signal_psd_;
  float last_snr_db_ = 0.0f;
  float smoothed_snr_db_ = 0.0f;
};

// Fails with "Alpha must be between 0.0 and 1.0" unless 0 <= alpha <= 1.
Result<SnrEstimator> snr_estimator_new(std::size_t frame_size, std::size_t hop_size, float alpha);

// Feeds one block of exactly hop_size samples (the thread aborts otherwise)
// with that block's voice probability; returns the new smoothed figure in dB.
float snr_estimate(SnrEstimator& est, std::span<const float> block, float voice_probability);

}  // namespace tarvex
