#include "dnn/ns/gtcrn.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dnn/audio_fixtures.hpp"
#include "dnn/test_models.hpp"
#include "support/thread_abort.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

std::vector<float> process(GtcrnDenoiser& d, const std::vector<float>& in, std::size_t block = 2048) {
  // Whole hops only; a shorter tail stays zero.
  std::vector<float> out(in.size(), 0.0f);
  const std::size_t usable = in.size() / 256 * 256;
  for (std::size_t at = 0; at < usable; at += block) {
    const std::size_t n = std::min(block, usable - at);
    gtcrn_process(d, std::span(in).subspan(at, n), std::span(out).subspan(at, n));
  }
  return out;
}

GtcrnDenoiser identity() {
  auto d = gtcrn_denoiser_with_session(identity_noise_session());
  EXPECT_TRUE(d);
  return std::move(*d);
}

GtcrnDenoiser builtin() {
  auto d = gtcrn_denoiser_new();
  EXPECT_TRUE(d);
  return std::move(*d);
}

// A signal kept away from zero, so output/input ratios are well defined.
std::vector<float> offset_tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f + 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

}  // namespace

TEST(GtcrnDenoiser, IdentityModelDelaysBy512AtUnitGain) {
  auto d = identity();
  const auto x = offset_tone(16 * 2048);
  const auto y = process(d, x);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  float lo = 2.0f, hi = 0.0f;
  for (std::size_t i = 512; i < x.size(); ++i) {
    const float g = y[i] / x[i - 512];
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  // The two root-Hann windows sum to 0.99693 at their lowest: 0.997 to three places.
  EXPECT_GE(lo, 0.9969f);
  EXPECT_LE(hi, 1.0f + 1e-5f);
}

TEST(GtcrnDenoiser, BlockSizesDoNotChangeTheOutput) {
  const auto x = white_noise(8 * 2048, 5);
  auto a = builtin();
  auto b = builtin();
  const auto whole = process(a, x, 2048);
  const auto hops = process(b, x, 256);
  EXPECT_EQ(whole, hops);
}

TEST(GtcrnDenoiser, ResetSuppressorRepeatsANewOne) {
  const auto noisy = mix_at_snr(speech_passage(2.0), white_noise(2 * kRate, 1), 5.0);
  const auto other = white_noise(3 * 2048, 9, 0.3f);
  auto fresh = builtin();
  auto reused = builtin();
  (void)process(reused, other);
  reset_model_caches(reused);
  const auto a = process(fresh, noisy);
  const auto b = process(reused, noisy);
  EXPECT_EQ(a, b);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(b[i], 0.0f) << i;
}

TEST(GtcrnDenoiser, SuppressorsSharingTheSessionKeepTheirOwnCaches) {
  const auto x1 = mix_at_snr(speech_passage(1.5), white_noise(24000, 2), 5.0);
  const auto x2 = mix_at_snr(speech_passage(1.5, "en-gb"), babble(24000, 3), 0.0);
  auto alone1 = builtin(), alone2 = builtin(), shared1 = builtin(), shared2 = builtin();
  const auto ref1 = process(alone1, x1), ref2 = process(alone2, x2);
  std::vector<float> y1(x1.size()), y2(x2.size());
  for (std::size_t at = 0; at + 2048 <= x1.size(); at += 2048) {
    gtcrn_process(shared1, std::span(x1).subspan(at, 2048), std::span(y1).subspan(at, 2048));
    gtcrn_process(shared2, std::span(x2).subspan(at, 2048), std::span(y2).subspan(at, 2048));
  }
  const std::size_t full = x1.size() / 2048 * 2048;
  EXPECT_TRUE(std::equal(y1.begin(), y1.begin() + full, ref1.begin()));
  EXPECT_TRUE(std::equal(y2.begin(), y2.begin() + full, ref2.begin()));
}

TEST(GtcrnDenoiser, RunsTheModelOncePerHopAndNotForAnEmptyInput) {
  dnn::ModelSession session("identity noise", models::identity_noise_deflate());
  auto d = gtcrn_denoiser_with_session(session);
  ASSERT_TRUE(d);
  std::vector<float> out(2048, 7.0f);
  const std::vector<float> empty;
  const auto before = *d;
  gtcrn_process(*d, empty, out);
  EXPECT_EQ(session.run_count(), 0u);
  EXPECT_EQ(d->frame, before.frame);
  EXPECT_EQ(d->overlap, before.overlap);
  EXPECT_EQ(out, std::vector<float>(2048, 7.0f));
  const auto x = white_noise(2048, 4);
  gtcrn_process(*d, std::span(x).first(256), out);
  EXPECT_EQ(session.run_count(), 1u);
  gtcrn_process(*d, x, out);
  EXPECT_EQ(session.run_count(), 9u);
}

TEST(GtcrnDenoiser, ContractViolationsAbortTheCallingThread) {
  struct Case {
    const char* what;
    std::size_t in, out;
  };
  const Case cases[] = {{"300 samples", 300, 300}, {"output shorter than input", 512, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(testkit::aborts_with("denoiser-user", [&] {
      auto d = gtcrn_denoiser_with_session(identity_noise_session());
      std::vector<float> in(c.in, 0.1f), out(c.out);
      gtcrn_process(*d, in, out);
    }));
  }
}

// Babble has the spectrum of the speech it hides, so only the current frame
// tells them apart: by this measure an ideal ratio mask (which knows both
// signals) gains 8 dB, a Wiener filter told the exact clean spectrum of the
// previous frame 5.3 dB, the same filter told the true noise spectrum 4.6 dB and
// the trained GTCRN reference about 3.8 dB, so a steady-noise suppressor is
// held to less there than on white noise.
TEST(GtcrnDenoiser, ImprovesSegmentalSnrOfNoisySpeech) {
  const auto clean = speech_passage(10.0);
  struct Case {
    const char* noise;
    std::vector<float> samples;
    double min_gain_db;
  };
  const Case cases[] = {{"white", white_noise(clean.size(), 11), 6.0}, {"babble", babble(clean.size(), 12), 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noise);
    const auto noisy = mix_at_snr(clean, c.samples, 5.0);
    auto d = builtin();
    const auto out = process(d, noisy);
    const auto reference = delayed(clean, 512);
    const double before = segmental_snr(reference, delayed(noisy, 512));
    const double after = segmental_snr(reference, out);
    RecordProperty(std::string(c.noise) + "_segsnr_before", std::to_string(before));
    RecordProperty(std::string(c.noise) + "_segsnr_after", std::to_string(after));
    EXPECT_GE(after - before, c.min_gain_db) << "before " << before << " dB, after " << after << " dB";
  }
}
