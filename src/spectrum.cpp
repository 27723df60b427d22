#include "spectrum.hpp"

#include <algorithm>
#include <cmath>

#include "fft.hpp"
#include "sync/snr.hpp"

namespace tarvex {
namespace {

constexpr float kLn20 = 2.9957323f;
constexpr float kSilenceDb = -100.0f;
constexpr float kMinMagnitude = 1e-10f;
constexpr float kDbRange = 80.0f;
// Bounds the history for absurd configurations (about 70 minutes at 16 kHz).
constexpr float kMaxHistory = 67108864.0f;

std::size_t effective_fft_size(std::size_t requested) {
  if (requested <= 1) return 1;
  std::size_t n = 1;
  while (n < requested && n < SpectrumAnalyzer::kMaxFftSize) n *= 2;
  return n;
}

}  // namespace

SpectrumAnalyzer spectrum_analyzer_new(const SpectrumConfig& config) {
  SpectrumAnalyzer a;
  const std::size_t n = effective_fft_size(config.fft_size);
  const std::size_t bands = config.num_bands == 0 ? 1 : std::min(config.num_bands, SpectrumAnalyzer::kMaxBands);
  a.fft_size_ = n;

  const std::size_t bins = n / 2 + 1;
  const float rate = static_cast<float>(config.sample_rate);
  const float nyquist = rate * 0.5f;
  const float bin_width = rate / static_cast<float>(n);
  const float step = (std::log(nyquist) - kLn20) / static_cast<float>(bands);
  auto edge = [&](std::size_t k) { return k == bands ? nyquist : std::exp(step * static_cast<float>(k) + kLn20); };
  auto to_bin = [&](float hz) { return static_cast<std::size_t>(hz / bin_width); };
  a.band_bins_.reserve(bands);
  a.band_bins_.emplace_back(0, std::min(bins, to_bin(edge(1))));
  for (std::size_t k = 1; k < bands; ++k)
    a.band_bins_.emplace_back(to_bin(edge(k)), std::min(bins, to_bin(edge(k + 1))));

  float history_samples = std::floor(config.history_seconds * rate);
  if (!(history_samples > 0.0f)) history_samples = 0.0f;
  const auto history = static_cast<std::size_t>(std::min(history_samples, kMaxHistory));
  a.history_.assign(std::max(n, history), 0.0f);
  a.window_ = hann_window(n, n);
  a.frame_.assign(n, 0.0f);
  a.spectrum_.assign(bins, {});
  return a;
}

void SpectrumAnalyzer::push_history(std::span<const float> samples) {
  const std::size_t cap = history_.size();
  if (samples.size() > cap) samples = samples.subspan(samples.size() - cap);
  for (float s : samples) {
    history_[history_head_] = s;
    history_head_ = history_head_ + 1 == cap ? 0 : history_head_ + 1;
  }
  history_len_ = std::min(cap, history_len_ + samples.size());
}

BandSpectrum spectrum_compute(SpectrumAnalyzer& a, std::span<const float> samples) {
  BandSpectrum out;
  out.bands.assign(a.band_bins_.size(), 0.0f);
  if (samples.empty()) return out;

  a.push_history(samples);

  float sum_sq = 0.0f;
  for (float s : samples) sum_sq += s * s;
  const float ms = sum_sq / static_cast<float>(samples.size());
  out.level_db = ms > 0.0f ? 20.0f * std::log10(std::sqrt(ms)) : kSilenceDb;

  const std::size_t n = a.fft_size_;
  if (a.history_len_ < n) return out;

  const std::size_t cap = a.history_.size();
  std::size_t idx = (a.history_head_ + cap - n) % cap;
  for (std::size_t i = 0; i < n; ++i) {
    a.frame_[i] = a.history_[idx] * a.window_[i];
    idx = idx + 1 == cap ? 0 : idx + 1;
  }
  if (n == 1) {
    a.spectrum_[0] = a.frame_[0];  // a one-point transform is the sample itself
  } else {
    rfft_forward(a.frame_, a.spectrum_);
  }

  const std::size_t bins = a.spectrum_.size();
  for (std::size_t k = 0; k < a.band_bins_.size(); ++k) {
    const std::size_t start = a.band_bins_[k].first;
    const std::size_t end = std::min(a.band_bins_[k].second, bins);
    if (start >= end) continue;
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += std::hypot(a.spectrum_[i].real(), a.spectrum_[i].imag());
    const float mean = sum / static_cast<float>(end - start);
    if (mean > kMinMagnitude) out.bands[k] = std::clamp((20.0f * std::log10(mean) + kDbRange) / kDbRange, 0.0f, 1.0f);
  }
  return out;
}

}  // namespace tarvex
