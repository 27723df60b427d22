#include "rpc/pacing_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "clock.hpp"

namespace tarvex {
namespace {

class MonotonicPacingClock final : public PacingClock {
 public:
  std::uint64_t now_ns() override { return monotonic_now_ns(); }
  void sleep_ns(std::uint64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

// Rates above 2 GHz round to 0 ns, which would refill without end.
std::uint64_t refill_interval_ns(std::uint32_t rate_hz) {
  const double ns = std::round(1e9 / static_cast<double>(rate_hz));
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ns));
}

}  // namespace

PacingClock& monotonic_pacing_clock() {
  static MonotonicPacingClock clock;
  return clock;
}

PacingLimiter::PacingLimiter(std::uint32_t rate_hz, PacingClock& clock)
    : clock_(&clock),
      interval_ns_(refill_interval_ns(rate_hz)),
      capacity_(rate_hz),
      next_refill_ns_(clock.now_ns() + interval_ns_) {}

std::optional<PacingLimiter> PacingLimiter::for_rate(std::optional<std::uint32_t> rate_hz, PacingClock& clock) {
  if (!rate_hz || *rate_hz == 0) return std::nullopt;
  return PacingLimiter(*rate_hz, clock);
}

void PacingLimiter::refill(std::uint64_t now) {
  if (now < next_refill_ns_) return;
  const std::uint64_t intervals = (now - next_refill_ns_) / interval_ns_ + 1;
  tokens_ = std::min(capacity_, tokens_ + std::min(intervals, capacity_));
  next_refill_ns_ += intervals * interval_ns_;
}

bool PacingLimiter::try_take() {
  refill(clock_->now_ns());
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

void PacingLimiter::take() {
  while (!try_take()) {
    const std::uint64_t now = clock_->now_ns();
    if (now < next_refill_ns_) clock_->sleep_ns(next_refill_ns_ - now);
  }
}

}  // namespace tarvex
