#pragma once
// Near-silent white noise on the default output device.
#include <chrono>
#include <cstdint>
#include <memory>

#include "audio_io/io.hpp"
#include "result.hpp"

namespace tarvex {

// The float nearest to 0.5 / 32767: exactly 32769 × 2^-31.
inline constexpr float WHITE_NOISE_AMPLITUDE = static_cast<float>(32769.0 / 2147483648.0);

// Opens the default output device and plays white noise on it for
// `duration_ms`, then silence until the returned stream is dropped. The stream
// is playing when it is returned.
Result<std::unique_ptr<audio_io::Stream>> play_white_noise(std::uint64_t duration_ms);

// What the data callback captures at construction.
struct WhiteNoiseState {
  audio_io::SampleFormat format;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint64_t duration_ms;
  std::chrono::steady_clock::time_point start;
};

// Fills one output buffer: noise while less than `duration_ms` has passed
// since the start (measured at `now`), the format's silence afterwards.
void white_noise_data_callback(const WhiteNoiseState& state, audio_io::Data& out,
                               std::chrono::steady_clock::time_point now);
// One noise value from a 32-bit random word: (2u − 1) × A with u = (word >> 9) / 2^23.
float white_noise_value(std::uint32_t word);
void white_noise_error_callback(const std::string& error);

}  // namespace tarvex
