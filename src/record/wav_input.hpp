#pragma once
// A WAV file read whole as the input of a dictation session: its first channel
// as 32-bit float samples, and its rate.
#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"

namespace tarvex {

struct WavInput {
  std::vector<float> samples;  // the first channel of every frame
  std::uint32_t sample_rate = 0;
};

// RIFF/WAVE files, plain or extensible, holding 16-bit or 32-bit integer or
// 32-bit float samples. 16-bit samples are divided by 32767, 32-bit integers
// multiplied by 2^-31, floats taken as they are, except that NaN and
// infinities become 0 (one WARN names how many). A data chunk that claims more
// bytes than the file holds is read as far as it goes, with a WARN giving both
// sizes. Errors:
// "Invalid wav: channels == 0", "Invalid wav: sample rate == 0",
// "Unsupported wav format: Int 24 bits" (Int or Float, the bits per sample),
// "Unsupported wav encoding: A-law" (compressed encodings), and the texts of a
// file that cannot be opened or parsed.
Result<WavInput> read_wav_first_channel(const std::string& path);

}  // namespace tarvex
