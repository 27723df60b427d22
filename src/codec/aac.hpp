#pragma once
// AAC-LC at 16 kHz mono with libavcodec's native encoder, framed as ADTS by
// libavformat's ADTS muxer. Samples are encoded in 1024-sample frames. After
// a failed write (a full disk) the file is cut to the last whole ADTS frame on
// disk; every later call returns that failure.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "codec/sink.hpp"
#include "codec/writer.hpp"

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVFrame;
struct AVPacket;

namespace tarvex {

inline constexpr std::size_t kAacFrameLength = 1024;
inline constexpr std::int64_t kAacBitRate = 32000;

class AacWriter final : public AudioWriter {
 public:
  // Failure logs "Failed to create AAC encoder", releases the sink and returns
  // that text as the error.
  static Result<std::unique_ptr<AacWriter>> create(std::unique_ptr<OutputSink> sink);
  // close(), errors ignored.
  ~AacWriter() override;

  Result<void> write_samples(std::span<const std::int16_t> samples) override;
  Result<void> finish() override;
  // Pads the pending samples with zeros to a whole frame, encodes it, drains
  // what the encoder still holds and writes it.
  Result<void> close() override;

  std::size_t pending_samples() const { return pending_.size(); }
  std::uint64_t frames_encoded() const { return frames_encoded_; }

 private:
  explicit AacWriter(std::unique_ptr<OutputSink> sink);
  // One frame of kAacFrameLength samples, or the end of input when empty.
  Result<void> encode(std::span<const std::int16_t> frame);
  Result<void> write_packets();
  Result<void> frame_failure(int code);
  Result<void> failed(Error e);

  std::unique_ptr<OutputSink> sink_;
  std::vector<std::int16_t> pending_;
  std::uint64_t frames_encoded_ = 0;
  std::int64_t next_pts_ = 0;
  AVCodecContext* codec_ = nullptr;
  AVFormatContext* mux_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool header_written_ = false;
  // The first sink failure seen by the muxer's write callback.
  std::optional<Error> sink_error_;
  std::optional<Error> failure_;
  std::uint64_t position_ = 0;  // bytes handed to the sink
  // Ends of the latest ADTS frames, enough to find the last whole one on
  // disk however much the sink held back.
  std::deque<std::uint64_t> frame_ends_;

  friend struct AacIo;
};

}  // namespace tarvex
