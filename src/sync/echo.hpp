#pragma once
// Watches for the system audio coming back into the microphone: keeps the
// recent 16 kHz history of both tracks and correlates them every half second.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sync/gcc.hpp"

namespace tarvex {

struct EchoCheck {
  bool found = false;
  float tau = 0.0f;  // seconds; positive when the microphone lags the system track
};

class EchoDetector {
 public:
  static constexpr std::size_t kHistoryCapacity = 32768;
  static constexpr std::uint64_t kCheckInterval = 8000;
  static constexpr std::size_t kMinHistory = 16000;

  EchoDetector();

  // Feeds one step's converted blocks; analyses once per kCheckInterval new samples.
  EchoCheck check_echo_delay(std::span<const float> mic_block, std::span<const float> sys_block);
  void clear_history();
  // Analyses the current histories; the delay when they show an echo.
  std::optional<float> detect_echo();

  const std::vector<float>& mic_history() const { return mic_history_; }
  const std::vector<float>& sys_history() const { return sys_history_; }
  std::uint64_t samples_since_check() const { return samples_since_check_; }

 private:
  std::vector<float> mic_history_;
  std::vector<float> sys_history_;
  std::uint64_t samples_since_check_ = 0;
  // Each analysis's buffers and result, at their full size from the start.
  GccScratch gcc_scratch_;
  GccResult gcc_;
};

}  // namespace tarvex
