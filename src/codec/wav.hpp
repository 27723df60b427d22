#pragma once
// Canonical 44-byte-header PCM WAV, 16 kHz mono 16-bit; the size fields are
// patched at every finish so the file is readable while it grows. After a
// failed write the file is cut to the last whole sample on disk and its
// header made to say so; every later call returns that failure.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/sink.hpp"
#include "codec/writer.hpp"

namespace tarvex {

// The header for `data_bytes` bytes of samples. Counts beyond what the 32-bit
// fields hold are written as the largest even count that fits.
std::array<std::uint8_t, 44> wav_header(std::uint64_t data_bytes);

class WavWriter final : public AudioWriter {
 public:
  // Writes the header (both size fields 0) at once.
  static Result<std::unique_ptr<WavWriter>> create(std::unique_ptr<OutputSink> sink);
  ~WavWriter() override;

  Result<void> write_samples(std::span<const std::int16_t> samples) override;
  Result<void> finish() override;
  Result<void> close() override { return finish(); }

 private:
  explicit WavWriter(std::unique_ptr<OutputSink> sink) : sink_(std::move(sink)) {}
  Result<void> patch_header();
  Result<void> failed(Error e);

  std::unique_ptr<OutputSink> sink_;
  std::optional<Error> failure_;
  std::uint64_t data_bytes_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace tarvex
