#include "sync/echo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "logging.hpp"
#include "sync/gcc.hpp"

namespace tarvex {
namespace {

constexpr const char* kTarget = "tarvex_recorder::sync::echo";

// Appends within the reserved capacity: the oldest samples make room first.
void append_sliding(std::vector<float>& history, std::span<const float> block, std::size_t capacity) {
  if (block.size() >= capacity) {
    history.assign(block.end() - static_cast<std::ptrdiff_t>(capacity), block.end());
    return;
  }
  const std::size_t total = history.size() + block.size();
  if (total > capacity) history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(total - capacity));
  history.insert(history.end(), block.begin(), block.end());
}

}  // namespace

EchoDetector::EchoDetector() {
  mic_history_.reserve(kHistoryCapacity);
  sys_history_.reserve(kHistoryCapacity);
  gcc_scratch_.reserve(kHistoryCapacity);
  gcc_.correlation.reserve(2 * kHistoryCapacity + 1);
}

EchoCheck EchoDetector::check_echo_delay(std::span<const float> mic_block, std::span<const float> sys_block) {
  append_sliding(mic_history_, mic_block, kHistoryCapacity);
  append_sliding(sys_history_, sys_block, kHistoryCapacity);
  samples_since_check_ += mic_block.size();
  if (samples_since_check_ < kCheckInterval) return {};
  const std::optional<float> tau = detect_echo();
  samples_since_check_ = 0;
  if (!tau) return {};
  return {true, *tau};
}

void EchoDetector::clear_history() {
  mic_history_.clear();
  sys_history_.clear();
  samples_since_check_ = 0;
  TLOG_INFO(kTarget, "Echo detector: Cleared history buffers");
}

std::optional<float> EchoDetector::detect_echo() {
  if (mic_history_.size() < kMinHistory || sys_history_.size() < kMinHistory) return std::nullopt;
  const std::size_t m = std::min(mic_history_.size(), sys_history_.size());
  const std::span<const float> sig(mic_history_.data() + (mic_history_.size() - m), m);
  const std::span<const float> refsig(sys_history_.data() + (sys_history_.size() - m), m);
  gcc_phat_delay(sig, refsig, gcc_scratch_, gcc_);
  const GccResult& gcc = gcc_;
  if (!std::isfinite(gcc.tau)) {
    TLOG_DEBUG(kTarget, "Echo detector: GCC result is NaN, skipping");
    return std::nullopt;
  }
  if (assess_echo_correlation(gcc.tau, gcc.correlation)) {
    TLOG_DEBUG(kTarget, fmt::format("Echo detector: Echo detected, tau: {:.6f} seconds", gcc.tau));
    return gcc.tau;
  }
  TLOG_DEBUG(kTarget, fmt::format("Echo detector: No significant echo detected (delay: {:.6f}s)", gcc.tau));
  return std::nullopt;
}

}  // namespace tarvex
