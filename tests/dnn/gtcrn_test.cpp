#include "dnn/ns/gtcrn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dnn/audio_fixtures.hpp"
#include "dnn/test_models.hpp"
#include "dnn/utils.hpp"
#include "fft.hpp"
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

// The built-in noise model's filter for one frame, written out in float32 in
// the order of its generator's operations. Caches: conv_cache holds S, S_min,
// the window's running minimum, p and lambda as rows of 257; inter_cache the
// last enhanced power; tra_cache the window position, "started" and "first
// window done".
struct WienerFrame {
  std::vector<float> enh, conv, tra, inter;
};

WienerFrame wiener_frame(const std::vector<float>& mix, const std::vector<float>& conv, const std::vector<float>& tra,
                         const std::vector<float>& inter) {
  constexpr std::size_t B = GTCRN_BINS;
  const auto blend = [](float flag, float if_one, float if_zero) { return if_zero + flag * (if_one - if_zero); };
  const float position = tra[0], started = tra[1], first_done = tra[2];
  const float next = position + 1.0f;
  const float window = 12.0f + first_done * 48.0f;
  const float wrap = next > window - 0.5f ? 1.0f : 0.0f;
  WienerFrame out{std::vector<float>(2 * B), std::vector<float>(conv.size()), std::vector<float>(tra.size()),
                  std::vector<float>(inter.size())};
  out.tra[0] = next * (1.0f - wrap);
  out.tra[1] = std::max(started, 1.0f);
  out.tra[2] = std::max(first_done, wrap);
  std::vector<float> power(B);
  for (std::size_t k = 0; k < B; ++k) power[k] = mix[2 * k] * mix[2 * k] + mix[2 * k + 1] * mix[2 * k + 1];
  for (std::size_t k = 0; k < B; ++k) {
    const float s_freq = 0.25f * power[k == 0 ? 0 : k - 1] + 0.5f * power[k] + 0.25f * power[std::min(k + 1, B - 1)];
    const float s = blend(started, 0.6f * conv[k] + 0.4f * s_freq, s_freq);
    float s_min = blend(started, std::min(conv[B + k], s), s);
    float s_tmp = blend(started, std::min(conv[2 * B + k], s), s);
    const float wrapped_min = blend(wrap, s_tmp, s_min);
    s_tmp = blend(wrap, s, s_tmp);
    s_min = wrapped_min;
    const float speech = s > s_min * 4.0f ? 1.0f : 0.0f;
    const float p = 0.1f * conv[3 * B + k] + 0.9f * speech;
    const float alpha = 0.95f + 0.05f * p;
    const float noise = blend(started, alpha * conv[4 * B + k] + (1.0f - alpha) * power[k], power[k]);
    const float denom = noise + 1e-12f;
    const float gamma = power[k] / denom;
    float xi = 0.95f * (inter[k] / denom) + 0.05f * std::max(gamma - 1.0f, 0.0f);
    xi = std::max(xi, static_cast<float>(std::pow(10.0, -2.5)));
    const float first = xi / (xi + 1.0f);
    const float xi2 = first * first * gamma;
    const float gain = std::max(xi2 / (xi2 + 1.0f), 0.1f);
    out.enh[2 * k] = gain * mix[2 * k];
    out.enh[2 * k + 1] = gain * mix[2 * k + 1];
    for (std::size_t row = 0; const float v : {s, s_min, s_tmp, p, noise}) out.conv[row++ * B + k] = v;
    out.inter[k] = gain * gain * power[k];
  }
  return out;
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

// The model's graph is arranged for the runtime's speed; it must still compute
// exactly its filter, in float32, whatever shapes and node kinds carry it.
TEST(GtcrnDenoiser, BuiltInModelIsItsFilterBitForBit) {
  // Speech in noise that steps down and up again, so that speech presence, the
  // minimum windows and their wraps all change; the caches are cleared once.
  auto noisy = speech_passage(8.0);
  const auto noise = white_noise(noisy.size(), 5, 0.05f);
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += noise[i] * (i / 40000 % 2 ? 0.1f : 1.0f);
  const auto window = builtin().window;
  std::vector<float> frame(GTCRN_FFT_SIZE, 0.0f), windowed(GTCRN_FFT_SIZE), mix(2 * GTCRN_BINS);
  std::vector<std::complex<float>> spectrum(GTCRN_BINS);
  std::vector<float> conv(2 * 16 * 16 * 33, 0.0f), tra(2 * 3 * 16, 0.0f), inter(2 * 33 * 16, 0.0f);
  std::size_t hops = 0;
  for (std::size_t at = 0; at + GTCRN_HOP <= noisy.size(); at += GTCRN_HOP, ++hops) {
    std::copy(frame.begin() + GTCRN_HOP, frame.end(), frame.begin());
    std::copy_n(noisy.begin() + static_cast<long>(at), GTCRN_HOP, frame.end() - GTCRN_HOP);
    for (std::size_t i = 0; i < GTCRN_FFT_SIZE; ++i) windowed[i] = frame[i] * window[i];
    rfft_forward(windowed, spectrum);
    for (std::size_t k = 0; k < GTCRN_BINS; ++k) {
      mix[2 * k] = spectrum[k].real();
      mix[2 * k + 1] = spectrum[k].imag();
    }
    if (hops == 300) {
      for (auto* cache : {&conv, &tra, &inter}) std::fill(cache->begin(), cache->end(), 0.0f);
    }
    const WienerFrame want = wiener_frame(mix, conv, tra, inter);
    const std::array<dnn::TensorInput, 4> inputs{
        dnn::float_input("mix", mix, {1, 257, 1, 2}), dnn::float_input("conv_cache", conv, {2, 1, 16, 16, 33}),
        dnn::float_input("tra_cache", tra, {2, 3, 1, 1, 16}), dnn::float_input("inter_cache", inter, {2, 1, 33, 16})};
    WienerFrame got{mix, conv, tra, inter};
    ASSERT_TRUE(dnn::gtcrn_session().run(inputs, [&](const dnn::RunOutputs& outputs) -> Result<void> {
      dnn::copy_output(outputs, "enh", {1, 257, 1, 2}, got.enh);
      dnn::copy_output(outputs, "conv_cache_out", {2, 1, 16, 16, 33}, got.conv);
      dnn::copy_output(outputs, "tra_cache_out", {2, 3, 1, 1, 16}, got.tra);
      dnn::copy_output(outputs, "inter_cache_out", {2, 1, 33, 16}, got.inter);
      return {};
    }));
    ASSERT_TRUE(same_bits(got.enh, want.enh)) << "hop " << hops;
    ASSERT_TRUE(same_bits(got.conv, want.conv)) << "hop " << hops;
    ASSERT_TRUE(same_bits(got.tra, want.tra)) << "hop " << hops;
    ASSERT_TRUE(same_bits(got.inter, want.inter)) << "hop " << hops;
    conv = got.conv;
    tra = got.tra;
    inter = got.inter;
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
