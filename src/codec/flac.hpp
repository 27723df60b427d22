#pragma once
// FLAC stream at 16 kHz, 16 bits, fixed 4096-sample blocks, libFLAC's default
// compression. Mono as an output writer, stereo for the checkpoint audio.
// After a failed write (a full disk) the file is cut to the last whole frame
// on disk and its stream information rewritten in place to count exactly the
// samples left (the MD5 signature then reads "unknown"); every later call
// returns that failure.
#include <cstdint>
#include <deque>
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
  Result<void> finish() override;
  // Encodes the last, shorter block and completes the stream information
  // (total samples, MD5 signature).
  Result<void> close() override;

 private:
  FlacWriter(std::unique_ptr<OutputSink> sink, unsigned channels);
  Error encoder_error(const char* what);
  Result<void> failed(Error e);
  void salvage();

  struct FrameEnd {
    std::uint64_t end;      // stream offset just past the frame
    std::uint64_t samples;  // samples per channel up to and with it
  };

  std::unique_ptr<OutputSink> sink_;
  unsigned channels_;
  FLAC__StreamEncoder* encoder_ = nullptr;
  std::vector<std::int32_t> widened_;
  // The first sink failure seen in a callback, reported in place of the
  // encoder's generic client error.
  std::optional<Error> sink_error_;
  std::optional<Error> failure_;
  std::uint64_t position_ = 0;    // where the encoder's next bytes go
  std::uint64_t header_end_ = 0;  // end of the metadata blocks
  // The latest frames, enough to find the last whole one on disk however
  // much the sink held back.
  std::deque<FrameEnd> frames_;

  friend struct FlacCallbacks;
};

}  // namespace tarvex
