#pragma once
// NaN and infinite samples are replaced by 0 where audio enters: one of them
// reaching the models' recurrent state would stay there for the rest of the
// session.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

// Replaces every NaN and infinite sample by 0; returns how many there were.
// One branch-free pass, cheap enough for a capture callback.
std::size_t zero_non_finite(std::span<float> samples);

// The WARN "Replaced {count} non-finite samples (NaN or infinity) by 0" with
// the field `source`; nothing when `count` is 0.
void warn_non_finite(std::string_view target, std::string_view source, std::uint64_t count);

// The replacements of one live source, counted from any thread and named in
// one WARN when the counter is dropped.
class NonFiniteSamples {
 public:
  NonFiniteSamples(std::string_view target, std::string source) : target_(target), source_(std::move(source)) {}
  NonFiniteSamples(const NonFiniteSamples&) = delete;
  NonFiniteSamples& operator=(const NonFiniteSamples&) = delete;
  ~NonFiniteSamples() { warn_non_finite(target_, source_, count_.load(std::memory_order_relaxed)); }

  void zero(std::span<float> samples) {
    if (const std::size_t n = zero_non_finite(samples)) count_.fetch_add(n, std::memory_order_relaxed);
  }

 private:
  std::string_view target_;
  std::string source_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace tarvex
