#pragma once
// The replay's pace: a token bucket that lets at most `rate_hz` chunks through
// per second on average, and at most `rate_hz` in a burst after a stall.
#include <cstdint>
#include <optional>

namespace tarvex {

// Where the limiter reads the time and waits; tests drive their own.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::uint64_t now_ns() = 0;
  virtual void sleep_ns(std::uint64_t ns) = 0;
};

// monotonic_now_ns, and sleeps that resume after interruptions.
PacingClock& monotonic_pacing_clock();

class PacingLimiter {
 public:
  // The bucket starts empty; its first token comes one interval after now.
  PacingLimiter(std::uint32_t rate_hz, PacingClock& clock);

  // None for an absent or zero rate: the replay then never waits.
  static std::optional<PacingLimiter> for_rate(std::optional<std::uint32_t> rate_hz, PacingClock& clock);

  // Takes a token when one is there.
  bool try_take();
  // Takes a token, sleeping until the next refill while none is there.
  void take();

  std::uint64_t interval_ns() const { return interval_ns_; }
  std::uint64_t tokens() const { return tokens_; }

 private:
  void refill(std::uint64_t now);

  PacingClock* clock_;
  std::uint64_t interval_ns_;
  std::uint64_t capacity_;
  std::uint64_t tokens_ = 0;
  std::uint64_t next_refill_ns_;
};

}  // namespace tarvex
