#pragma once
// Per-source check of chunk indexes, timestamps and the sample rate they imply.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "record/recorder.hpp"
#include "result.hpp"

namespace tarvex {

class ChunkTimestampValidator {
 public:
  struct Entry {
    std::uint64_t timestamp_ns;
    std::uint64_t index;
    std::uint64_t sample_count;
  };

  ChunkTimestampValidator(std::uint64_t window_delta_ns, std::size_t window_len, double threshold)
      : window_delta_ns_(window_delta_ns), window_len_(window_len), threshold_(threshold) {}

  // The settings both live recorders use: 0.5 s, 128 entries, 1.5 %.
  static ChunkTimestampValidator standard() { return ChunkTimestampValidator(500'000'000, 128, 0.015); }

  void clear() { window_.clear(); }
  const std::deque<Entry>& window() const { return window_; }
  std::uint64_t window_delta_ns() const { return window_delta_ns_; }
  std::size_t window_len() const { return window_len_; }
  double threshold() const { return threshold_; }

  friend Result<void> validate_chunk_timestamps(ChunkTimestampValidator& v, const AudioChunk& chunk,
                                                std::string_view source);

 private:
  std::deque<Entry> window_;  // oldest first
  std::uint64_t window_delta_ns_;
  std::size_t window_len_;
  double threshold_;
};

// Checks one chunk against the newest accepted one and the rate over the
// window; logs and returns one of the four errors when it is rejected.
Result<void> validate_chunk_timestamps(ChunkTimestampValidator& v, const AudioChunk& chunk, std::string_view source);

}  // namespace tarvex
