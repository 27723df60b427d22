#include "spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

using namespace tarvex;

namespace {

using Bins = std::vector<std::pair<std::size_t, std::size_t>>;

SpectrumAnalyzer make(std::size_t fft, std::size_t bands, float history = 0.256f) {
  return spectrum_analyzer_new(SpectrumConfig{fft, bands, 16000, history});
}

}  // namespace

TEST(SpectrumAnalyzer, BandEdgesAreLogSpacedFrom20Hz) {
  EXPECT_EQ(make(2048, 8).band_bins(),
            (Bins{{0, 5}, {5, 11}, {11, 24}, {24, 51}, {51, 108}, {108, 228}, {228, 484}, {484, 1024}}));
  const auto b32 = make(2048, 32).band_bins();
  ASSERT_EQ(b32.size(), 32u);
  EXPECT_EQ(b32[1], (std::pair<std::size_t, std::size_t>{3, 3}));
  EXPECT_EQ(b32.back().second, 1024u);
  // One band covers every bin below the Nyquist bin.
  EXPECT_EQ(make(2048, 1).band_bins(), (Bins{{0, 1024}}));
}

TEST(SpectrumAnalyzer, ClampsFftSizeBandCountAndSizesHistory) {
  struct Case {
    std::size_t fft, bands;
    float history;
    std::size_t n, b, capacity;
  };
  const Case cases[] = {
      {2048, 8, 0.256f, 2048, 8, 4096}, {1024, 8, 1.0f, 1024, 8, 16000},    {3000, 8, 0.0f, 2048, 8, 2048},
      {1500, 8, 0.0f, 2048, 8, 2048},   {4096, 8, 0.0f, 2048, 8, 2048},     {1000, 8, 0.0f, 1024, 8, 1024},
      {2048, 0, 0.256f, 2048, 1, 4096}, {2048, 40, 0.256f, 2048, 32, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fft << " / " << c.bands);
    const auto a = make(c.fft, c.bands, c.history);
    EXPECT_EQ(a.fft_size(), c.n);
    EXPECT_EQ(a.num_bands(), c.b);
    EXPECT_EQ(a.history_capacity(), c.capacity);
  }
  EXPECT_EQ(make(2048, 0).band_bins(), (Bins{{0, 1024}}));
}

TEST(SpectrumAnalyzer, FullScaleSineFillsItsBand) {
  auto a = make(2048, 8);
  std::vector<float> x(2048);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 16000.0));
  const auto r = spectrum_compute(a, x);
  // RMS of a full-scale sine: 1/sqrt(2), -3.01 dBFS.
  EXPECT_NEAR(r.level_db, -3.0103f, 0.01f);
  ASSERT_EQ(r.bands.size(), 8u);
  EXPECT_EQ(r.bands[5], 1.0f);  // 1 kHz is bin 128, in [108, 228)
  for (std::size_t k : {0u, 1u, 2u, 3u}) EXPECT_LT(r.bands[k], 0.5f) << "band " << k;
}

TEST(SpectrumAnalyzer, BandValueMapsRawMagnitudeFromMinus80To0Db) {
  // An impulse at the window's centre has the same magnitude in every bin.
  struct Case {
    float amplitude;
    float band;
  };
  for (const Case& c : {Case{0.01f, 0.5f}, Case{0.1f, 0.75f}, Case{1.0f, 1.0f}, Case{1e-5f, 0.0f}}) {
    SCOPED_TRACE(c.amplitude);
    auto a = make(2048, 8);
    // Wrap the ring once, then place the impulse 1024 samples before the end.
    for (int i = 0; i < 5; ++i) spectrum_compute(a, std::vector<float>(1024, 0.0f));
    std::vector<float> block(1024, 0.0f);
    block[0] = c.amplitude;
    const auto r = spectrum_compute(a, block);
    for (float v : r.bands) EXPECT_NEAR(v, c.band, 1e-4f);
    EXPECT_NEAR(r.level_db, 20.0f * std::log10(c.amplitude / std::sqrt(1024.0f)), 1e-3f);
  }
}

TEST(SpectrumAnalyzer, SilenceEmptyAndShortBlocks) {
  auto a = make(2048, 8);
  // A short block on a fresh analyser: a real level, no bands yet.
  auto r = spectrum_compute(a, std::vector<float>(1000, 0.5f));
  EXPECT_NEAR(r.level_db, 20.0f * std::log10(0.5f), 1e-4f);
  EXPECT_EQ(r.bands, std::vector<float>(8, 0.0f));
  EXPECT_EQ(a.history_len(), 1000u);

  // An empty block leaves the history alone.
  r = spectrum_compute(a, {});
  EXPECT_EQ(r.level_db, -100.0f);
  EXPECT_EQ(r.bands, std::vector<float>(8, 0.0f));
  EXPECT_EQ(a.history_len(), 1000u);

  // Zeros once the history is full: the floor everywhere.
  r = spectrum_compute(a, std::vector<float>(4096, 0.0f));
  EXPECT_EQ(r.level_db, -100.0f);
  EXPECT_EQ(r.bands, std::vector<float>(8, 0.0f));
  EXPECT_EQ(a.history_len(), 4096u);

  // An empty band of 32 stays 0 even under a full-scale signal.
  auto a32 = make(2048, 32);
  std::vector<float> loud(2048);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 == 0) ? 1.0f : -0.7f;
  EXPECT_EQ(spectrum_compute(a32, loud).bands[1], 0.0f);
}
