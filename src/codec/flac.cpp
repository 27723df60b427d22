#include "codec/flac.hpp"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>

namespace tarvex {
namespace {

// The fields after the STREAMINFO block's two block sizes: frame sizes,
// format and sample count, MD5 signature.
constexpr std::uint64_t kStreamInfoTailOffset = 8 + 4;
constexpr std::size_t kStreamInfoTailSize = 30;

}  // namespace

struct FlacCallbacks {
  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t samples, uint32_t, void* client) {
    auto* w = static_cast<FlacWriter*>(client);
    if (auto r = w->sink_->write({buffer, bytes}); !r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    w->position_ += bytes;
    if (samples == 0) {
      // The stream information rewritten at the end lies inside the header.
      if (w->frames_.empty()) w->header_end_ = std::max(w->header_end_, w->position_);
    } else {
      const std::uint64_t before = w->frames_.empty() ? 0 : w->frames_.back().samples;
      w->frames_.push_back({w->position_, before + samples});
      while (w->frames_.size() > 1 && w->frames_[1].end + kUnstoredWindow <= w->position_) w->frames_.pop_front();
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    auto* w = static_cast<FlacWriter*>(client);
    if (auto r = w->sink_->seek(SeekFrom::Start, static_cast<std::int64_t>(offset)); !r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    w->position_ = offset;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    auto* w = static_cast<FlacWriter*>(client);
    auto r = w->sink_->seek(SeekFrom::Current, 0);
    if (!r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    }
    *offset = *r;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
};

FlacWriter::FlacWriter(std::unique_ptr<OutputSink> sink, unsigned channels)
    : sink_(std::move(sink)), channels_(channels) {}

Error FlacWriter::encoder_error(const char* what) {
  if (sink_error_) return *sink_error_;
  return Error(fmt::format("{}: {}", what, FLAC__stream_encoder_get_resolved_state_string(encoder_)));
}

Result<std::unique_ptr<FlacWriter>> FlacWriter::create(std::unique_ptr<OutputSink> sink, unsigned channels) {
  std::unique_ptr<FlacWriter> w(new FlacWriter(std::move(sink), channels));
  w->encoder_ = FLAC__stream_encoder_new();
  if (!w->encoder_) return fail("Failed to create FLAC encoder: out of memory");
  FLAC__StreamEncoder* e = w->encoder_;
  // Only the block size departs from libFLAC's default settings.
  bool ok = FLAC__stream_encoder_set_channels(e, channels) && FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
            FLAC__stream_encoder_set_sample_rate(e, kWriterSampleRate) &&
            FLAC__stream_encoder_set_blocksize(e, kFlacBlockSize);
  if (!ok) return fail(w->encoder_error("Failed to configure FLAC encoder"));
  FLAC__StreamEncoderInitStatus st = FLAC__stream_encoder_init_stream(
      e, &FlacCallbacks::write, &FlacCallbacks::seek, &FlacCallbacks::tell, nullptr, w.get());
  if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    if (st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return fail(w->encoder_error("Failed to start FLAC encoder"));
    return fail(fmt::format("Failed to start FLAC encoder: {}", FLAC__StreamEncoderInitStatusString[st]));
  }
  return w;
}

FlacWriter::~FlacWriter() { (void)close(); }

Result<void> FlacWriter::failed(Error e) {
  if (encoder_) {
    // Deleting without finishing writes nothing more: no last block, no
    // stream information from the encoder's own (larger) counts.
    FLAC__stream_encoder_delete(encoder_);
    encoder_ = nullptr;
  }
  salvage();
  failure_ = e;
  return std::unexpected(std::move(e));
}

void FlacWriter::salvage() {
  auto size = sink_->stored_size();
  if (!size || header_end_ < kStreamInfoTailOffset + kStreamInfoTailSize || *size < header_end_) return;
  std::uint64_t keep = header_end_;
  std::uint64_t samples = 0;
  for (const auto& f : frames_) {
    if (f.end > *size) break;
    keep = f.end;
    samples = f.samples;
  }
  if (!sink_->cut(keep)) return;
  // Frame sizes 0 (unknown); rate, channels, bits and the sample count in
  // their packed 64 bits; MD5 signature 0 (unknown).
  std::uint8_t tail[kStreamInfoTailSize] = {};
  const std::uint64_t packed = (std::uint64_t{kWriterSampleRate} << 44) | (std::uint64_t{channels_ - 1} << 41) |
                               (std::uint64_t{15} << 36) | (samples & 0xFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) tail[6 + i] = static_cast<std::uint8_t>(packed >> (56 - 8 * i));
  (void)sink_->overwrite(kStreamInfoTailOffset, tail);
}

Result<void> FlacWriter::close() {
  if (failure_) return std::unexpected(*failure_);
  std::optional<Error> failure;
  if (encoder_) {
    if (!FLAC__stream_encoder_finish(encoder_)) failure = encoder_error("Failed to finish FLAC stream");
    FLAC__stream_encoder_delete(encoder_);
    encoder_ = nullptr;
  }
  if (failure) return failed(std::move(*failure));
  if (auto flushed = sink_->flush(); !flushed) return failed(flushed.error());
  return {};
}

Result<void> FlacWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (auto r = sink_->flush(); !r) return failed(r.error());
  return {};
}

Result<void> FlacWriter::write_frames(std::span<const std::int16_t> interleaved) {
  if (failure_) return std::unexpected(*failure_);
  if (interleaved.size() % channels_ != 0)
    return fail(fmt::format("FLAC input of {} samples is not a whole number of {}-channel frames", interleaved.size(),
                            channels_));
  if (interleaved.empty()) return {};
  widened_.assign(interleaved.begin(), interleaved.end());
  if (!FLAC__stream_encoder_process_interleaved(encoder_, widened_.data(),
                                                static_cast<uint32_t>(interleaved.size() / channels_)))
    return failed(encoder_error("Failed to encode FLAC samples"));
  return {};
}

}  // namespace tarvex
