#pragma once
// Band spectrum of one 16 kHz track for display: the block's level in dBFS and
// log-spaced band levels from 0 to 1.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarvex {

struct SpectrumConfig {
  std::size_t fft_size = 2048;
  std::size_t num_bands = 8;
  std::uint32_t sample_rate = 16000;
  float history_seconds = 0.256f;
};

struct BandSpectrum {
  std::vector<float> bands;
  float level_db = -100.0f;  // -100 for silence or an empty block
};

class SpectrumAnalyzer {
 public:
  static constexpr std::size_t kMaxFftSize = 2048;
  static constexpr std::size_t kMaxBands = 32;

  std::size_t fft_size() const { return fft_size_; }
  std::size_t num_bands() const { return band_bins_.size(); }
  // Half-open bin ranges [start, end), one per band.
  const std::vector<std::pair<std::size_t, std::size_t>>& band_bins() const { return band_bins_; }
  std::size_t history_capacity() const { return history_.size(); }
  std::size_t history_len() const { return history_len_; }

 private:
  friend SpectrumAnalyzer spectrum_analyzer_new(const SpectrumConfig& config);
  friend BandSpectrum spectrum_compute(SpectrumAnalyzer& analyzer, std::span<const float> samples);
  SpectrumAnalyzer() = default;
  void push_history(std::span<const float> samples);

  std::size_t fft_size_ = 1;
  std::vector<std::pair<std::size_t, std::size_t>> band_bins_;
  // Ring buffer of the newest samples: history_len_ of them end just before history_head_.
  std::vector<float> history_;
  std::size_t history_head_ = 0;
  std::size_t history_len_ = 0;
  std::vector<float> window_;
  std::vector<float> frame_;
  std::vector<std::complex<float>> spectrum_;
};

// Clamps the FFT size (a power of two up to 2048) and the band count (1 to 32).
SpectrumAnalyzer spectrum_analyzer_new(const SpectrumConfig& config);

// Feeds one block of any length and returns its figures.
BandSpectrum spectrum_compute(SpectrumAnalyzer& analyzer, std::span<const float> samples);

}  // namespace tarvex
