#include "sync/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

using namespace tarvex;

namespace {

constexpr double kOutRate = 16000.0;

BlockResampler make_fixed_output(double in_rate, std::size_t frames = 2048) {
  auto r = BlockResampler::create(fixed_output_settings(kOutRate / in_rate, frames));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// A sine of amplitude 1 at `hz`, sampled at `rate`, continuing across calls.
struct SineSource {
  double hz;
  double rate;
  std::uint64_t t = 0;
  std::vector<float> take(std::size_t n) {
    std::vector<float> out(n);
    for (auto& s : out) s = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(t++) / rate));
    return out;
  }
};

std::vector<float> convert_sine(double in_rate, double hz, std::size_t blocks) {
  auto r = make_fixed_output(in_rate);
  SineSource src{hz, in_rate};
  std::vector<float> out;
  for (std::size_t b = 0; b < blocks; ++b) {
    auto in = src.take(r.frames_needed());
    auto block = r.resample_chunk(std::span<const float>(in));
    EXPECT_TRUE(block.has_value());
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

// Amplitude of the component at a whole number of Hz over one second of 16 kHz
// output: exactly periodic there, so the plain DFT has no leakage.
double amplitude_at(const std::vector<float>& y, std::size_t offset, double hz) {
  const std::size_t n = 16000;
  std::complex<double> acc = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    acc += static_cast<double>(y[offset + i]) *
           std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / kOutRate);
  return 2.0 * std::abs(acc) / static_cast<double>(n);
}

double alias_of(double hz) {
  double f = std::fmod(hz, kOutRate);
  return f > kOutRate / 2 ? kOutRate - f : f;
}

// Peak stopband gain (dB) of the designed filter itself: 256 taps of a sinc cut
// at 0.95 of the 8 kHz Nyquist frequency under a Hann window, normalised to
// unity DC gain, evaluated from 8 kHz up to the input's Nyquist frequency.
double prototype_peak_stopband_db(double in_rate) {
  const double fc = 0.95 * kOutRate / in_rate;
  std::vector<double> h(256);
  double dc = 0.0;
  for (int m = 0; m < 256; ++m) {
    const double x = 127.0 - m;
    const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * x / 128.0));
    const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * fc * x) / (std::numbers::pi * fc * x);
    h[m] = fc * s * w;
    dc += h[m];
  }
  double worst = 0.0;
  for (double f = kOutRate / 2; f < in_rate / 2; f += 2.0) {
    std::complex<double> acc = 0.0;
    for (int m = 0; m < 256; ++m) acc += h[m] * std::polar(1.0, -2.0 * std::numbers::pi * f * (127.0 - m) / in_rate);
    worst = std::max(worst, std::abs(acc) / dc);
  }
  return 20.0 * std::log10(worst);
}

}  // namespace

TEST(BlockResampler, FramesNeededStartsWithLookAheadThenFollowsTheRatio) {
  struct Case {
    double rate;
    std::size_t first;
    std::size_t low, high;  // every later call
  };
  for (const Case& c : {Case{48000, 6272, 6144, 6144}, Case{44100, 5773, 5644, 5645}}) {
    SCOPED_TRACE(c.rate);
    auto r = make_fixed_output(c.rate);
    EXPECT_EQ(r.frames_needed(), c.first);
    std::vector<float> in(r.frames_needed(), 0.0f);
    for (int call = 0; call < 40; ++call) {
      in.resize(r.frames_needed());
      auto out = r.resample_chunk(std::span<const float>(in));
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->size(), 2048u);
      EXPECT_GE(r.frames_needed(), c.low);
      EXPECT_LE(r.frames_needed(), c.high);
    }
  }
}

TEST(BlockResampler, LongRunInputMatchesOutputTimesRatioExactly) {
  // After k calls the converter has read ceil(k * 2048 / ratio) frames plus
  // its 128-frame look-ahead, with no drift from rounding.
  for (std::uint64_t rate : {48000u, 44100u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    auto r = make_fixed_output(static_cast<double>(rate));
    std::vector<float> in;
    std::uint64_t total_in = 0;
    for (std::uint64_t k = 1; k <= 1500; ++k) {
      in.assign(r.frames_needed(), 0.0f);
      total_in += in.size();
      auto out = r.resample_chunk(std::span<const float>(in));
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->size(), 2048u);
      const std::uint64_t expected = (k * 2048 * rate + 15999) / 16000 + 128;
      ASSERT_EQ(total_in, expected) << "after call " << k;
    }
  }
}

TEST(BlockResampler, PassbandSineKeepsAmplitudeAndTiming) {
  struct Case {
    double rate, hz;
  };
  const Case cases[] = {{48000, 100},  {48000, 1000}, {48000, 3000}, {48000, 6000},
                        {48000, 7000}, {44100, 1000}, {44100, 4000}, {44100, 7000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz input, " << c.hz << " Hz sine");
    const auto out = convert_sine(c.rate, c.hz, 10);
    const double db = 20.0 * std::log10(amplitude_at(out, 2048, c.hz));
    EXPECT_LT(std::abs(db), 0.1) << db << " dB";
    // Output frame j sits on input time j / 16000 s: a shift of one input
    // frame would show as an error of 0.13 at 1 kHz.
    double worst = 0.0;
    for (std::size_t j = 256; j < out.size(); ++j)
      worst = std::max(worst,
                       std::abs(out[j] - std::sin(2.0 * std::numbers::pi * c.hz * static_cast<double>(j) / kOutRate)));
    EXPECT_LT(worst, 0.005);
  }
}

TEST(BlockResampler, AliasesAboveNewNyquistAreAttenuatedLikeA256TapHannSinc) {
  // Measured on this converter: the strongest alias (just above 8 kHz) is
  // -45.7 dB from 48 kHz and -51.1 dB from 44.1 kHz; the 256-tap Hann sinc
  // prototype's own peak stopband gain there is -44.8 dB and -49.0 dB.
  for (double rate : {48000.0, 44100.0}) {
    const double prototype_db = prototype_peak_stopband_db(rate);
    EXPECT_LT(prototype_db, -44.0);
    for (double hz : {8010.0, 8100.0, 8200.0, 8500.0, 9000.0, 12000.0, 20000.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz input, " << hz << " Hz sine");
      const auto out = convert_sine(rate, hz, 10);
      const double db = 20.0 * std::log10(amplitude_at(out, 2048, alias_of(hz)));
      EXPECT_LE(db, prototype_db + 0.5) << db << " dB, prototype " << prototype_db << " dB";
    }
  }
}

TEST(BlockResampler, FixedInputBlocksGiveTheSameStreamAsFixedOutput) {
  for (std::uint64_t irate : {48000u, 44100u}) {
    SCOPED_TRACE(irate);
    const auto rate = static_cast<double>(irate);
    auto fixed_in = BlockResampler::create(fixed_input_settings(kOutRate / rate, 1024));
    ASSERT_TRUE(fixed_in.has_value());
    auto fixed_out = make_fixed_output(rate);

    SineSource a{440.0, rate}, b{440.0, rate};
    std::vector<float> from_in, from_out;
    std::uint64_t total_in = 0;
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(fixed_in->frames_needed(), 1024u);
      auto block = fixed_in->resample_chunk(std::span<const float>(a.take(1024)));
      ASSERT_TRUE(block.has_value());
      ASSERT_LE(block->size(), fixed_in->max_output_frames());
      total_in += 1024;
      from_in.insert(from_in.end(), block->begin(), block->end());
      // Every output whose 128-frame look-ahead has arrived, and no more: the
      // first 1024 frames at 48 kHz give 299 outputs, not 341.
      const std::uint64_t expected = ((total_in - 128) * 16000 + irate - 1) / irate;
      ASSERT_EQ(from_in.size(), expected) << "after call " << k;
    }
    while (from_out.size() < from_in.size()) {
      auto block = fixed_out.resample_chunk(std::span<const float>(b.take(fixed_out.frames_needed())));
      ASSERT_TRUE(block.has_value());
      from_out.insert(from_out.end(), block->begin(), block->end());
    }
    for (std::size_t j = 0; j < from_in.size(); ++j) ASSERT_EQ(from_in[j], from_out[j]) << "frame " << j;
  }
}

TEST(BlockResampler, WrongShapeFailsAndLeavesStateUnchanged) {
  auto r = make_fixed_output(48000);
  auto reference = make_fixed_output(48000);
  SineSource src{1000.0, 48000.0};
  const std::vector<float> good = src.take(r.frames_needed());
  const std::vector<float> short_block(good.begin(), good.end() - 1);
  std::vector<float> long_block = good;
  long_block.push_back(0.0f);

  struct Case {
    std::string name;
    std::vector<std::vector<float>> input;
    std::string cause;
  };
  const Case cases[] = {
      {"no channel", {}, "channels: expected 1, got 0"},
      {"two channels", {good, good}, "channels: expected 1, got 2"},
      {"too few frames", {short_block}, "expected 6272, got 6271"},
      {"too many frames", {long_block}, "expected 6272, got 6273"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = r.resample_chunk(c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find(c.cause), std::string::npos) << out.error().message();
    EXPECT_EQ(r.frames_needed(), 6272u);
  }
  auto after = r.resample_chunk(std::span<const float>(good));
  auto expected = reference.resample_chunk(std::span<const float>(good));
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*after, *expected);
}

TEST(BlockResampler, RejectsSettingsItCannotUse) {
  struct Case {
    std::string name;
    ResamplerSettings settings;
  };
  auto with = [](auto change) {
    ResamplerSettings s = fixed_output_settings(1.0 / 3.0, 2048);
    change(s);
    return s;
  };
  const Case cases[] = {
      {"zero ratio", with([](auto& s) { s.ratio = 0.0; })},
      {"negative ratio", with([](auto& s) { s.ratio = -1.0; })},
      {"NaN ratio", with([](auto& s) { s.ratio = std::nan(""); })},
      {"huge ratio", with([](auto& s) { s.ratio = 1e6; })},
      {"no channels", with([](auto& s) { s.channels = 0; })},
      {"empty block", with([](auto& s) { s.block_size = 0; })},
      {"odd sinc", with([](auto& s) { s.sinc_len = 255; })},
      {"zero sinc", with([](auto& s) { s.sinc_len = 0; })},
      {"zero cutoff", with([](auto& s) { s.f_cutoff = 0.0; })},
      {"cutoff above 1", with([](auto& s) { s.f_cutoff = 1.5; })},
      {"no oversampling", with([](auto& s) { s.oversampling_factor = 0; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BlockResampler::create(c.settings);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_TRUE(BlockResampler::create(fixed_output_settings(1.0 / 3.0, 2048)).has_value());
}
