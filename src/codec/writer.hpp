#pragma once
// The file writer interface shared by the audio worker and the dictation
// writer thread, and the factory that picks a format from the path.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace tarvex {

inline constexpr std::uint32_t kWriterSampleRate = 16000;

// Every writer takes 16 kHz mono signed 16-bit samples. A writer destroyed
// without close() still completes its file, but cannot say whether it could.
class AudioWriter {
 public:
  virtual ~AudioWriter() = default;
  virtual Result<void> write_samples(std::span<const std::int16_t> samples) = 0;
  // Makes what was written so far complete on disk as far as the format allows;
  // the writer stays open.
  virtual Result<void> finish() = 0;
  // Completes the file (the last frames, trailers, stream information) and
  // puts it on disk, or says what failed; nothing may be written after it.
  virtual Result<void> close() = 0;
};

// ".flac": FLAC; ".aac" or ".m4a": ADTS AAC; anything else and no path: WAV
// (on a discarding sink when there is no path). Suffixes are case-sensitive.
Result<std::unique_ptr<AudioWriter>> create_audio_writer(const std::optional<std::string>& path);

}  // namespace tarvex
