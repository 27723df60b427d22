// Non-finite samples where audio enters: the replacement, and the one WARN
// per source that names how many there were.
#include "record/non_finite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/log_capture.hpp"

using namespace tarvex;
using tarvex::test_support::LogCapture;

namespace {
constexpr const char* kTarget = "tarvex_recorder::record::test";
}  // namespace

TEST(ZeroNonFinite, ReplacesNaNAndInfinitiesOnly) {
  using L = std::numeric_limits<float>;
  std::vector<float> samples = {0.5f,        L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN(), L::infinity(),
                                -L::infinity(), L::max(),     L::lowest(),     L::denorm_min(),     -0.0f,
                                -1.0f,       2.0f};
  const std::vector<float> want = {0.5f, 0, 0, 0, 0, 0, L::max(), L::lowest(), L::denorm_min(), -0.0f, -1.0f, 2.0f};
  EXPECT_EQ(zero_non_finite(samples), 5u);
  ASSERT_EQ(samples.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(samples[i], want[i]) << i;
    EXPECT_EQ(std::signbit(samples[i]), std::signbit(want[i])) << i;  // a replaced -NaN gives +0
  }
  std::vector<float> none = {0.1f, -0.2f};
  EXPECT_EQ(zero_non_finite(none), 0u);
  EXPECT_EQ(none, (std::vector<float>{0.1f, -0.2f}));
}

TEST(NonFiniteSamples, OneWarnWithTheTotalWhenTheSourceIsDropped) {
  LogCapture logs;
  {
    NonFiniteSamples counter(kTarget, "Microphone");
    for (int block = 0; block < 3; ++block) {
      std::vector<float> samples = {NAN, 0.25f, INFINITY, -INFINITY};
      counter.zero(samples);
      EXPECT_EQ(samples, (std::vector<float>{0, 0.25f, 0, 0}));
    }
    EXPECT_EQ(LogCapture::count("non-finite"), 0u) << "nothing before the source ends";
  }
  EXPECT_EQ(LogCapture::lines(), (std::vector<std::string>{
                                     "WARN tarvex_recorder::record::test: Replaced 9 non-finite samples (NaN or "
                                     "infinity) by 0 source=\"Microphone\""}));
  LogCapture::clear();
  {
    NonFiniteSamples clean(kTarget, "System audio");
    std::vector<float> samples = {0.5f};
    clean.zero(samples);
  }
  EXPECT_TRUE(LogCapture::lines().empty());
}
