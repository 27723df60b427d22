#include "codec/flac.hpp"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>


namespace tarvex {

struct FlacCallbacks {
  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t, uint32_t, void* client) {
    auto* w = static_cast<FlacWriter*>(client);
    if (auto r = w->sink_->write({buffer, bytes}); !r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    auto* w = static_cast<FlacWriter*>(client);
    if (auto r = w->sink_->seek(SeekFrom::Start, static_cast<std::int64_t>(offset)); !r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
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

Result<void> FlacWriter::close() {
  std::optional<Error> failure;
  if (encoder_) {
    if (!FLAC__stream_encoder_finish(encoder_)) failure = encoder_error("Failed to finish FLAC stream");
    FLAC__stream_encoder_delete(encoder_);
    encoder_ = nullptr;
  }
  auto flushed = sink_->flush();
  if (failure) return std::unexpected(std::move(*failure));
  return flushed;
}

Result<void> FlacWriter::write_frames(std::span<const std::int16_t> interleaved) {
  if (interleaved.size() % channels_ != 0)
    return fail(fmt::format("FLAC input of {} samples is not a whole number of {}-channel frames", interleaved.size(),
                            channels_));
  if (interleaved.empty()) return {};
  widened_.assign(interleaved.begin(), interleaved.end());
  if (!FLAC__stream_encoder_process_interleaved(encoder_, widened_.data(),
                                                static_cast<uint32_t>(interleaved.size() / channels_)))
    return fail(encoder_error("Failed to encode FLAC samples"));
  return {};
}

}  // namespace tarvex
