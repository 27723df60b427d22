#pragma once
// FLAC stream at 16 kHz, 16 bits, fixed 4096-sample blocks, libFLAC's default
// compression. Mono as an output writer, stereo for the checkpoint audio.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/sink.hpp"
#include "codec/writer.hpp"

#include <FLAC/stream_encoder.h>

namespace tarvex {

inline constexpr unsigned kFlacBlockSize = 4096;

class FlacWriter final : public AudioWriter {
 public:
  // Writes the stream header at once; an encoder error is returned.
  static Result<std::unique_ptr<FlacWriter>> create(std::unique_ptr<OutputSink> sink, unsigned channels);
  // close(), errors ignored.
  ~FlacWriter() override;

  // Interleaved frames (left, right, ... for stereo); the encoder writes each
  // block as it fills.
  Result<void> write_frames(std::span<const std::int16_t> interleaved);

  Result<void> write_samples(std::span<const std::int16_t> samples) override { return write_frames(samples); }
  // The encoder hands over each block as it fills; this puts those on disk.
  Result<void> finish() override { return sink_->flush(); }
  // Encodes the last, shorter block and completes the stream information
  // (total samples, MD5 signature).
  Result<void> close() override;

 private:
  FlacWriter(std::unique_ptr<OutputSink> sink, unsigned channels);
  Error encoder_error(const char* what);

  std::unique_ptr<OutputSink> sink_;
  unsigned channels_;
  FLAC__StreamEncoder* encoder_ = nullptr;
  std::vector<std::int32_t> widened_;
  // The first sink failure seen in a callback, reported in place of the
  // encoder's generic client error.
  std::optional<Error> sink_error_;

  friend struct FlacCallbacks;
};

}  // namespace tarvex
