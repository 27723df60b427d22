#include "sync/snr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/thread_abort.hpp"

using namespace tarvex;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed, float amplitude) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(gen);
  return x;
}

std::vector<float> tone(std::size_t n, float amplitude, double hz = 1000.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  return x;
}

SnrEstimator make(std::size_t frame, std::size_t hop, float alpha) {
  auto e = snr_estimator_new(frame, hop, alpha);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The instantaneous figure from the two spectra, as the estimator defines it.
float snr_from_spectra(const SnrEstimator& e) {
  float n = 0.0f, s = 0.0f;
  for (std::size_t k = 0; k < e.noise_psd().size(); ++k) {
    n += std::max(e.noise_psd()[k], 1e-8f);
    s += std::max(e.signal_psd()[k] - 1e-8f, 1e-8f);
  }
  return std::clamp(10.0f * std::log10(std::max(s / n, 1e-8f)), -40.0f, 40.0f);
}

}  // namespace

TEST(HannWindow, SymmetricWithZeroEnds) {
  const auto w4 = hann_window(4, 4);
  ASSERT_EQ(w4.size(), 4u);
  EXPECT_EQ(w4[0], 0.0f);
  EXPECT_FLOAT_EQ(w4[1], 0.75f);
  EXPECT_FLOAT_EQ(w4[2], 0.75f);
  EXPECT_NEAR(w4[3], 0.0f, 1e-6f);

  const auto w = hann_window(2048, 2048);
  EXPECT_EQ(w.front(), 0.0f);
  EXPECT_NEAR(w.back(), 0.0f, 1e-6f);
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_NEAR(w[i], w[2047 - i], 1e-5f) << i;
  EXPECT_NEAR(w[1023], 1.0f, 1e-5f);
}

TEST(SnrEstimator, AlphaOutsideZeroToOneIsRefused) {
  for (float alpha : {-0.1f, 1.5f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(alpha);
    auto e = snr_estimator_new(4096, 2048, alpha);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "Alpha must be between 0.0 and 1.0");
  }
  for (float alpha : {0.0f, 0.99f, 1.0f}) EXPECT_TRUE(snr_estimator_new(4096, 2048, alpha).has_value()) << alpha;
}

TEST(SnrEstimator, VoiceProbabilityChoosesTheSpectrumToUpdate) {
  enum class Updates { Noise, Signal, Neither };
  struct Case {
    float probability;
    Updates updates;
  };
  const Case cases[] = {
      {0.0f, Updates::Noise},   {0.39f, Updates::Noise},  {0.4f, Updates::Neither}, {0.5f, Updates::Neither},
      {0.6f, Updates::Neither}, {0.61f, Updates::Signal}, {1.0f, Updates::Signal},  {std::nanf(""), Updates::Neither},
  };
  const auto block = noise(2048, 1, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probability);
    auto e = make(4096, 2048, 0.99f);
    snr_estimate(e, block, c.probability);
    EXPECT_EQ(!all_zero(e.noise_psd()), c.updates == Updates::Noise);
    EXPECT_EQ(!all_zero(e.signal_psd()), c.updates == Updates::Signal);
  }
}

TEST(SnrEstimator, FiguresClampingAndSmoothing) {
  struct Step {
    std::vector<float> block;
    float probability;
    float last_db;  // NaN: the figure from the spectra, not clamped
  };
  struct Case {
    std::string name;
    float alpha;
    std::vector<Step> steps;
  };
  const float from_spectra = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      // Noise only: the speech sum is the floor, far below the noise: -40 dB.
      {"noise only", 0.99f, {{noise(2048, 2, 0.1f), 0.0f, -40.0f}, {noise(2048, 3, 0.1f), 0.0f, -40.0f}}},
      // Zeros: both sums are the floor, ratio 1.
      {"digital silence", 0.99f, {{std::vector<float>(2048, 0.0f), 0.0f, 0.0f}}},
      // Quiet noise, then a tone 20 dB or so above it: an unclamped figure.
      {"speech above noise",
       0.9f,
       {{noise(2048, 4, 0.01f), 0.0f, -40.0f},
        {tone(2048, 0.05f), 1.0f, from_spectra},
        {tone(2048, 0.05f), 1.0f, from_spectra}}},
      // A loud tone over near-silent noise is held at +40 dB.
      {"clamped high", 0.9f, {{noise(2048, 5, 0.01f), 0.0f, -40.0f}, {tone(2048, 0.9f), 1.0f, 40.0f}}},
      // Alpha 1 never learns: every figure is 0.
      {"alpha one", 1.0f, {{noise(2048, 6, 0.1f), 0.0f, 0.0f}, {tone(2048, 0.9f), 1.0f, 0.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make(4096, 2048, c.alpha);
    float smoothed = 0.0f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      const float got = snr_estimate(e, s.block, s.probability);
      if (std::isnan(s.last_db)) {
        EXPECT_FLOAT_EQ(e.last_snr_db(), snr_from_spectra(e));
        EXPECT_GT(e.last_snr_db(), 5.0f);
        EXPECT_LT(e.last_snr_db(), 35.0f);
      } else {
        EXPECT_FLOAT_EQ(e.last_snr_db(), s.last_db);
      }
      smoothed = c.alpha * smoothed + (1.0f - c.alpha) * e.last_snr_db();
      EXPECT_FLOAT_EQ(got, smoothed);
      EXPECT_EQ(got, e.smoothed_snr_db());
    }
  }
  // The first noise block moves the smoothed figure by 1% of -40 dB.
  auto e = make(4096, 2048, 0.99f);
  EXPECT_NEAR(snr_estimate(e, noise(2048, 7, 0.1f), 0.0f), -0.4f, 1e-6f);
}

TEST(SnrEstimator, NoiseSpectrumIsThePowerOfTheWindowedSlidingFrame) {
  // With alpha 0 the noise spectrum is exactly the last frame's power.
  auto e = make(8, 4, 0.0f);
  const std::vector<float> a = {1, 2, 3, 4}, b = {-1, 0.5f, 0.25f, 2};
  snr_estimate(e, a, 0.0f);
  snr_estimate(e, b, 0.0f);
  const std::vector<float> frame = {1, 2, 3, 4, -1, 0.5f, 0.25f, 2};
  const auto w = hann_window(8, 8);
  for (std::size_t k = 0; k <= 4; ++k) {
    std::complex<double> x = 0.0;
    for (std::size_t t = 0; t < 8; ++t)
      x += static_cast<double>(frame[t] * w[t]) *
           std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t) / 8.0);
    EXPECT_NEAR(e.noise_psd()[k], std::norm(x), 1e-4 * (1.0 + std::norm(x))) << "bin " << k;
  }
}

TEST(SnrEstimator, BackgroundNoiseNeverReaches20Db) {
  auto e = make(4096, 2048, 0.99f);
  for (unsigned i = 0; i < 300; ++i) {
    const float s = snr_estimate(e, noise(2048, 100 + i, 0.05f), 0.0f);
    ASSERT_LT(s, 20.0f);
    ASSERT_LT(e.last_snr_db(), 0.0f);
  }
  EXPECT_TRUE(all_zero(e.signal_psd()));
}

TEST(SnrEstimator, WrongBlockLengthAbortsTheThread) {
  EXPECT_TRUE(testkit::aborts_with(
      "snr-abort",
      [] {
        auto e = make(4096, 2048, 0.99f);
        snr_estimate(e, std::vector<float>(2047, 0.0f), 0.0f);
      },
      "assertion `left == right` failed"));
}
