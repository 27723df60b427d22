#include "rpc/pacing_limiter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace tarvex;

namespace {

// Time moves only when the limiter sleeps or the test says so.
class TestClock final : public PacingClock {
 public:
  explicit TestClock(std::uint64_t start) : now_(start) {}
  std::uint64_t now_ns() override { return now_; }
  void sleep_ns(std::uint64_t ns) override {
    sleeps.push_back(ns);
    now_ += ns;
  }
  void advance(std::uint64_t ns) { now_ += ns; }

  std::vector<std::uint64_t> sleeps;

 private:
  std::uint64_t now_;
};

constexpr std::uint64_t kStart = 1'000'000'000'000;

}  // namespace

TEST(PacingLimiter, AbsentOrZeroRateMeansNoLimiter) {
  TestClock clock(kStart);
  EXPECT_FALSE(PacingLimiter::for_rate(std::nullopt, clock));
  EXPECT_FALSE(PacingLimiter::for_rate(0, clock));
  EXPECT_TRUE(PacingLimiter::for_rate(1, clock));
}

TEST(PacingLimiter, RefillIntervalIsTheRoundedPeriodAndNeverZero) {
  struct Case {
    std::uint32_t rate_hz;
    std::uint64_t interval_ns;
  } cases[] = {
      {1, 1'000'000'000},
      {10, 100'000'000},
      {3, 333'333'333},
      {7, 142'857'143},  // 142857142.86 rounds up
      {2'000'000'000, 1},  // 0.5 ns
      {2'000'000'001, 1},  // below half a nanosecond
      {std::numeric_limits<std::uint32_t>::max(), 1},
  };
  TestClock clock(kStart);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate_hz);
    EXPECT_EQ(PacingLimiter(c.rate_hz, clock).interval_ns(), c.interval_ns);
  }
}

TEST(PacingLimiter, FirstTokenComesOneIntervalAfterTheStart) {
  TestClock clock(kStart);
  PacingLimiter limiter(10, clock);
  EXPECT_FALSE(limiter.try_take()) << "the bucket starts empty";
  clock.advance(99'999'999);
  EXPECT_FALSE(limiter.try_take());
  clock.advance(1);
  EXPECT_TRUE(limiter.try_take());
  EXPECT_FALSE(limiter.try_take());
}

TEST(PacingLimiter, TakeSleepsUntilEachRefill) {
  TestClock clock(kStart);
  PacingLimiter limiter(10, clock);
  for (int k = 1; k <= 5; ++k) {
    limiter.take();
    EXPECT_EQ(clock.now_ns(), kStart + k * 100'000'000ull) << "token " << k;
  }
  EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>(5, 100'000'000));

  // Part of an interval already gone: only the rest is slept.
  clock.advance(30'000'000);
  clock.sleeps.clear();
  limiter.take();
  EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>{70'000'000});
}

TEST(PacingLimiter, AStallAllowsABurstOfAtMostTheRate) {
  struct Case {
    std::uint32_t rate_hz;
    std::uint64_t stall_ns;
    std::uint64_t burst;
  } cases[] = {
      {10, 350'000'000, 3},       // three whole intervals
      {10, 60'000'000'000, 10},   // a minute: capped at one second's worth
      {4, 1'000'000'000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate_hz);
    TestClock clock(kStart);
    PacingLimiter limiter(c.rate_hz, clock);
    clock.advance(c.stall_ns);
    std::uint64_t burst = 0;
    while (limiter.try_take()) ++burst;
    EXPECT_EQ(burst, c.burst);
    // The next token still keeps the refill grid set by the start.
    limiter.take();
    const std::uint64_t interval = limiter.interval_ns();
    EXPECT_EQ((clock.now_ns() - kStart) % interval, 0u);
    EXPECT_GT(clock.now_ns(), kStart + c.stall_ns);
  }
}

TEST(PacingLimiter, HighestRateRefillsWithoutOverflowOrEndlessLoop) {
  TestClock clock(kStart);
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  PacingLimiter limiter(kMax, clock);
  EXPECT_FALSE(limiter.try_take());
  limiter.take();
  EXPECT_EQ(clock.now_ns(), kStart + 1);
  // A long stall fills the bucket to its capacity, not beyond.
  clock.advance(3'600'000'000'000);
  EXPECT_TRUE(limiter.try_take());
  EXPECT_EQ(limiter.tokens(), kMax - 1ull);
}

TEST(PacingLimiter, RealClockWaitsAtLeastTheInterval) {
  PacingClock& clock = monotonic_pacing_clock();
  const std::uint64_t start = clock.now_ns();
  PacingLimiter limiter(50, clock);
  limiter.take();
  limiter.take();
  EXPECT_GE(clock.now_ns() - start, 40'000'000u);
}
