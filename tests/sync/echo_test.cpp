#include "sync/echo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sync/echo_delay_cases.hpp"
#include "sync/gcc.hpp"
#include "sync/gcc_reference.hpp"
#include "sync/log_capture.hpp"

using namespace tarvex;
using tarvex::testing::LogCapture;

namespace {

constexpr std::size_t kBlock = 2048;

std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.3f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(gen);
  return x;
}

// `x` delayed by d samples (d > 0), with zeros before its start.
std::vector<float> delayed(const std::vector<float>& x, std::size_t d) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = d; i < x.size(); ++i) y[i] = x[i - d];
  return y;
}

// Feeds the two tracks block by block; returns the step results.
std::vector<EchoCheck> feed(EchoDetector& det, const std::vector<float>& mic, const std::vector<float>& sys,
                            std::size_t steps, std::size_t first_step = 0) {
  std::vector<EchoCheck> out;
  for (std::size_t s = first_step; s < first_step + steps; ++s) {
    const std::span<const float> m(mic.data() + s * kBlock, kBlock);
    const std::span<const float> y(sys.data() + s * kBlock, kBlock);
    out.push_back(det.check_echo_delay(m, y));
  }
  return out;
}

}  // namespace

TEST(GccPhat, FindsKnownDelayWithItsSign) {
  const auto base = noise(16384 + 600, 1);
  struct Case {
    std::string name;
    int delay;  // positive: the microphone (sig) carries refsig later
  };
  for (const Case& c : {Case{"equal", 0}, Case{"mic lags 80", 80}, Case{"mic leads 80", -80}, Case{"mic lags 1", 1},
                        Case{"mic lags 500", 500}}) {
    SCOPED_TRACE(c.name);
    const std::size_t d = static_cast<std::size_t>(std::abs(c.delay));
    auto later = delayed(base, d);
    std::vector<float> sig = c.delay >= 0 ? later : base;
    std::vector<float> ref = c.delay >= 0 ? base : later;
    // The newest 16384 samples, as the detector passes them.
    sig.erase(sig.begin(), sig.begin() + 600);
    ref.erase(ref.begin(), ref.begin() + 600);
    const GccResult r = gcc_phat_delay(sig, ref);
    EXPECT_FLOAT_EQ(r.tau, static_cast<float>(c.delay) / 16000.0f);
    ASSERT_EQ(r.correlation.size(), 2 * 16384 + 1u);
    const float peak = r.correlation[16384 + c.delay];
    if (c.delay == 0) {
      EXPECT_NEAR(peak, 1.0f, 1e-3f);
    }
    EXPECT_GT(peak, 0.5f);
    EXPECT_TRUE(assess_echo_correlation(r.tau, r.correlation));
  }
}

TEST(GccPhat, SilenceIsTooQuiet) {
  LogCapture logs;
  const auto loud = noise(16384, 2);
  const std::vector<float> silent(16384, 0.0f);
  for (bool silent_mic : {true, false}) {
    SCOPED_TRACE(silent_mic ? "silent microphone" : "silent system");
    logs.clear();
    const GccResult r = silent_mic ? gcc_phat_delay(silent, loud) : gcc_phat_delay(loud, silent);
    EXPECT_TRUE(std::isnan(r.tau));
    ASSERT_EQ(r.correlation.size(), 2 * 16384 + 1u);
    for (float v : r.correlation) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(logs.contains(silent_mic ? "Sig or Refsig is too quiet: sig=0.000000, refsig=0.03"
                                         : "Sig or Refsig is too quiet: sig=0.03"));
  }
}

TEST(GccPhat, AssessmentThresholds) {
  // A correlation of 1001 values: a flat background with one peak at lag 0.
  auto corr = [](float background, float peak) {
    std::vector<float> c(1001, background);
    c[500] = peak;
    return c;
  };
  struct Case {
    std::string name;
    float tau;
    std::vector<float> correlation;
    bool echo;
    std::string line;
  };
  const Case cases[] = {
      {"clear peak", 0.0f, corr(0.0f, 0.9f), true, "Strong echo correlation detected"},
      {"peak exactly 0.1 is not above", 0.0f, corr(0.0f, 0.1f), false,
       "peak_above_thresh=false, peak_to_noise_ok=true"},
      {"peak just above 0.1", 0.0f, corr(0.0f, 0.1001f), true, "peak_above_thresh=true, peak_to_noise_ok=true"},
      {"peak under twice the noise floor", 0.0f, corr(0.3f, 0.5f), false,
       "peak_above_thresh=true, peak_to_noise_ok=false"},
      {"peak over twice the noise floor", 0.0f, corr(0.2f, 0.5f), true,
       "peak_above_thresh=true, peak_to_noise_ok=true"},
      {"delay of 0.5 s is accepted", 0.5f, corr(0.0f, 0.9f), true, "Strong echo correlation detected"},
      {"delay above 0.5 s", 0.51f, corr(0.0f, 0.9f), false,
       "Delay 0.510000s exceeds maximum reasonable delay of 0.500s"},
      {"negative delay above 0.5 s", -0.6f, corr(0.0f, 0.9f), false,
       "Delay -0.600000s exceeds maximum reasonable delay"},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(assess_echo_correlation(c.tau, c.correlation), c.echo);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(logs.contains("Weak echo correlation"), !c.echo && std::abs(c.tau) <= 0.5f);
  }
  // The figures of the analysis line for the flat-background case: mean 0.2003,
  // sample deviation 0.0095, floor 0.2098, quality 0.5 / 0.2098 = 2.38.
  logs.clear();
  assess_echo_correlation(0.0f, corr(0.2f, 0.5f));
  EXPECT_TRUE(logs.contains("max_corr=0.5000, avg_corr=0.2003, noise_floor=0.2098, quality=2.38"));
}

// The product's FFT library and vector code against the first implementation
// (KissFFT, one running mean per statistic): the same delay and the same
// verdict on the benchmark's speech cases and on the noise cases above, with
// the correlation within float rounding of it.
TEST(GccPhat, SameDelayAndVerdictAsTheFirstImplementation) {
  struct Pair {
    std::string name;
    std::vector<float> mic, sys;
  };
  std::vector<Pair> pairs;
  for (const auto& c : tarvex::testing::echo_delay_cases()) pairs.push_back({c.name, c.mic, c.sys});
  const auto base = noise(32768 + 600, 1);
  for (int delay : {0, 80, -80, 1, 500, 7000}) {
    const auto later = delayed(base, static_cast<std::size_t>(std::abs(delay)));
    std::vector<float> sig(delay >= 0 ? later : base), ref(delay >= 0 ? base : later);
    for (std::size_t m : {16384u, 24576u, 32768u})
      pairs.push_back({"noise delayed " + std::to_string(delay) + " of " + std::to_string(m),
                       std::vector<float>(sig.end() - static_cast<std::ptrdiff_t>(m), sig.end()),
                       std::vector<float>(ref.end() - static_cast<std::ptrdiff_t>(m), ref.end())});
  }
  pairs.push_back({"independent noises", noise(32768, 6), noise(32768, 7)});
  pairs.push_back({"silent system", noise(16384, 8), std::vector<float>(16384, 0.0f)});
  // Lengths no caller passes, whose FFT sizes libavutil does not factor.
  pairs.push_back({"odd length 20000 with an echo", delayed(noise(20000, 9), 40), noise(20000, 9)});

  int echoes = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const GccResult got = gcc_phat_delay(p.mic, p.sys);
    const auto want = tarvex::testing::reference_gcc_phat_delay(p.mic, p.sys);
    if (std::isnan(want.tau)) {
      EXPECT_TRUE(std::isnan(got.tau));
    } else {
      EXPECT_EQ(got.tau, want.tau);
    }
    ASSERT_EQ(got.correlation.size(), want.correlation.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < got.correlation.size(); ++i)
      worst = std::max(worst, std::abs(got.correlation[i] - want.correlation[i]));
    EXPECT_LT(worst, 1e-5f);
    const bool echo = assess_echo_correlation(got.tau, got.correlation);
    EXPECT_EQ(echo, tarvex::testing::reference_assess_echo_correlation(want.tau, want.correlation));
    echoes += echo ? 1 : 0;
  }
  // Both verdicts occur.
  EXPECT_GT(echoes, 0);
  EXPECT_LT(echoes, static_cast<int>(pairs.size()));
}

TEST(EchoDetector, AnalysesEveryFourthStepOnceHistoriesReach16000) {
  LogCapture logs;
  EchoDetector det;
  const auto track = noise(20 * kBlock, 3);
  auto results = feed(det, track, track, 3);
  EXPECT_EQ(det.samples_since_check(), 3 * kBlock);
  // Fourth step: 8192 samples are too few, the analysis stops without a line.
  results = feed(det, track, track, 1, 3);
  EXPECT_FALSE(results[0].found);
  EXPECT_EQ(det.samples_since_check(), 0u);
  EXPECT_TRUE(logs.lines().empty());
  // Steps 5 to 7 do not analyse; the eighth (16384 samples) finds the echo.
  results = feed(det, track, track, 4, 4);
  for (int s = 0; s < 3; ++s) EXPECT_FALSE(results[s].found);
  ASSERT_TRUE(results[3].found);
  EXPECT_EQ(results[3].tau, 0.0f);
  EXPECT_TRUE(logs.contains("Echo detector: Echo detected, tau: 0.000000 seconds"));
}

TEST(EchoDetector, DelayedTracksGiveSignedTau) {
  struct Case {
    std::string name;
    bool mic_lags;
    float tau;
  };
  const auto base = noise(20 * kBlock, 4);
  const auto late = delayed(base, 80);
  for (const Case& c : {Case{"microphone lags", true, 0.005f}, Case{"system lags", false, -0.005f}}) {
    SCOPED_TRACE(c.name);
    EchoDetector det;
    const auto results = c.mic_lags ? feed(det, late, base, 8) : feed(det, base, late, 8);
    ASSERT_TRUE(results[7].found);
    EXPECT_FLOAT_EQ(results[7].tau, c.tau);
  }
}

TEST(EchoDetector, HistoriesSlideWithinTheirCapacity) {
  EchoDetector det;
  const std::size_t cap = det.mic_history().capacity();
  EXPECT_GE(cap, 32768u);
  const auto track = noise(40 * kBlock, 5);
  feed(det, track, track, 40);
  EXPECT_EQ(det.mic_history().size(), 32768u);
  EXPECT_EQ(det.sys_history().size(), 32768u);
  EXPECT_EQ(det.mic_history().capacity(), cap);
  // Oldest first: the last sample is the newest one fed.
  EXPECT_EQ(det.mic_history().back(), track[40 * kBlock - 1]);
  EXPECT_EQ(det.mic_history().front(), track[40 * kBlock - 32768]);
}

TEST(EchoDetector, NotFoundCases) {
  struct Case {
    std::string name;
    std::vector<float> mic, sys;
    std::vector<std::string> lines;
  };
  const auto a = noise(16 * kBlock, 6);
  const auto b = noise(16 * kBlock, 7);
  const std::vector<float> silence(16 * kBlock, 0.0f);
  const Case cases[] = {
      {"silent microphone", silence, a, {"Sig or Refsig is too quiet", "Echo detector: GCC result is NaN, skipping"}},
      {"silent system", a, silence, {"Sig or Refsig is too quiet", "Echo detector: GCC result is NaN, skipping"}},
      {"independent noises",
       a,
       b,
       {"Weak echo correlation (quality: ", "Echo detector: No significant echo detected (delay: "}},
      {"strong peak beyond 0.5 s",
       delayed(a, 9000),
       a,
       {"Delay 0.562500s exceeds maximum reasonable delay of 0.500s",
        "Echo detector: No significant echo detected (delay: 0.562500s)"}},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EchoDetector det;
    for (const EchoCheck& r : feed(det, c.mic, c.sys, 16)) EXPECT_FALSE(r.found);
    // Analyses at steps 8, 12 and 16.
    for (const auto& line : c.lines) EXPECT_EQ(logs.count(line), 3u) << line;
  }
}

TEST(EchoDetector, ClearHistoryStartsOver) {
  LogCapture logs;
  EchoDetector det;
  const auto track = noise(30 * kBlock, 8);
  ASSERT_TRUE(feed(det, track, track, 8).back().found);
  det.clear_history();
  EXPECT_TRUE(logs.contains("Echo detector: Cleared history buffers"));
  EXPECT_TRUE(det.mic_history().empty());
  EXPECT_TRUE(det.sys_history().empty());
  EXPECT_EQ(det.samples_since_check(), 0u);
  const auto after = feed(det, track, track, 8, 8);
  for (int s = 0; s < 7; ++s) EXPECT_FALSE(after[s].found) << "step " << s;
  EXPECT_TRUE(after[7].found);
}
