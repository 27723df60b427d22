#include "codec/aac.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <cstdarg>
#include <mutex>

#include "logging.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::codec::aac";
constexpr int kIoBufferSize = 8192;

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return fmt::format("{} (error {})", buf, code);
}

// libav* writes to stderr by default (the encoder reports "Qavg" when it
// closes); stderr carries our log lines only, so its messages go through the log.
void forward_av_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_INFO) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  if (level <= AV_LOG_WARNING) {
    TLOG_WARN(kTarget, text);
  } else {
    TLOG_DEBUG(kTarget, text);
  }
}

void route_av_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward_av_log); });
}

}  // namespace

struct AacIo {
  static int write(void* opaque, std::uint8_t* buf, int size) {
    auto* w = static_cast<AacWriter*>(opaque);
    if (auto r = w->sink_->write({buf, static_cast<std::size_t>(size)}); !r) {
      if (!w->sink_error_) w->sink_error_ = r.error();
      return AVERROR(EIO);
    }
    w->position_ += static_cast<std::uint64_t>(size);
    return size;
  }
};

AacWriter::AacWriter(std::unique_ptr<OutputSink> sink) : sink_(std::move(sink)) { pending_.reserve(2 * kAacFrameLength); }

Result<std::unique_ptr<AacWriter>> AacWriter::create(std::unique_ptr<OutputSink> sink) {
  route_av_log();
  std::unique_ptr<AacWriter> w(new AacWriter(std::move(sink)));
  auto setup = [&]() -> int {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    w->codec_ = avcodec_alloc_context3(codec);
    if (!w->codec_) return AVERROR(ENOMEM);
    w->codec_->profile = FF_PROFILE_AAC_LOW;
    w->codec_->sample_rate = static_cast<int>(kWriterSampleRate);
    w->codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    w->codec_->bit_rate = kAacBitRate;
    w->codec_->time_base = AVRational{1, static_cast<int>(kWriterSampleRate)};
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (int rc = av_channel_layout_copy(&w->codec_->ch_layout, &mono); rc < 0) return rc;
    // The ADTS muxer wants the AudioSpecificConfig as extradata.
    w->codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(w->codec_, codec, nullptr); rc < 0) return rc;
    if (w->codec_->frame_size != static_cast<int>(kAacFrameLength)) return AVERROR(EINVAL);

    w->frame_ = av_frame_alloc();
    w->packet_ = av_packet_alloc();
    if (!w->frame_ || !w->packet_) return AVERROR(ENOMEM);
    w->frame_->format = AV_SAMPLE_FMT_FLTP;
    w->frame_->sample_rate = w->codec_->sample_rate;
    w->frame_->nb_samples = static_cast<int>(kAacFrameLength);
    if (int rc = av_channel_layout_copy(&w->frame_->ch_layout, &w->codec_->ch_layout); rc < 0) return rc;
    if (int rc = av_frame_get_buffer(w->frame_, 0); rc < 0) return rc;

    if (int rc = avformat_alloc_output_context2(&w->mux_, nullptr, "adts", nullptr); rc < 0) return rc;
    auto* io_buf = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!io_buf) return AVERROR(ENOMEM);
    w->io_ = avio_alloc_context(io_buf, kIoBufferSize, 1, w.get(), nullptr, &AacIo::write, nullptr);
    if (!w->io_) {
      av_free(io_buf);
      return AVERROR(ENOMEM);
    }
    w->mux_->pb = w->io_;
    w->mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* st = avformat_new_stream(w->mux_, nullptr);
    if (!st) return AVERROR(ENOMEM);
    if (int rc = avcodec_parameters_from_context(st->codecpar, w->codec_); rc < 0) return rc;
    st->time_base = w->codec_->time_base;
    if (int rc = avformat_write_header(w->mux_, nullptr); rc < 0) return rc;
    w->header_written_ = true;
    avio_flush(w->io_);
    if (w->sink_error_) return AVERROR(EIO);
    return 0;
  };
  if (int rc = setup(); rc < 0) {
    std::string detail = w->sink_error_ ? w->sink_error_->message() : av_error_text(rc);
    TLOG_ERROR(kTarget, "Failed to create AAC encoder",
               {{"error_type", "aac_encoder_creation_failed"}, {"error_message", detail}});
    // Nothing was encoded: release without the end-of-stream work.
    w->header_written_ = false;
    w.reset();
    return fail("Failed to create AAC encoder");
  }
  return w;
}

AacWriter::~AacWriter() {
  (void)close();
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (mux_) {
    mux_->pb = nullptr;
    avformat_free_context(mux_);
  }
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
}

Result<void> AacWriter::failed(Error e) {
  header_written_ = false;  // no end of stream: nothing more is written
  if (auto size = sink_->stored_size()) {
    std::uint64_t keep = 0;
    for (std::uint64_t end : frame_ends_) {
      if (end > *size) break;
      keep = end;
    }
    (void)sink_->cut(keep);
  }
  failure_ = e;
  return std::unexpected(std::move(e));
}

Result<void> AacWriter::write_samples(std::span<const std::int16_t> samples) {
  if (failure_) return std::unexpected(*failure_);
  if (samples.empty()) return {};
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t done = 0;
  Result<void> result;
  while (pending_.size() - done >= kAacFrameLength) {
    std::span<const std::int16_t> frame(pending_.data() + done, kAacFrameLength);
    done += kAacFrameLength;
    result = encode(frame);
    if (!result) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!result) return failed(result.error());
  return result;
}

Result<void> AacWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (auto r = sink_->flush(); !r) return failed(r.error());
  return {};
}

Result<void> AacWriter::close() {
  if (failure_) return std::unexpected(*failure_);
  Result<void> result;
  if (header_written_) {
    header_written_ = false;  // the end of stream is written once, whatever fails
    if (!pending_.empty()) {
      pending_.resize(kAacFrameLength, 0);
      result = encode(pending_);
      pending_.clear();
    }
    // The encoder holds its look-ahead; without draining it the last
    // samples written would never reach the file.
    if (result) result = encode({});
    const int rc = av_write_trailer(mux_);
    avio_flush(io_);
    if (result && sink_error_) result = fail(*sink_error_);
    if (result && rc < 0) result = fail(fmt::format("Failed to finish AAC stream: {}", av_error_text(rc)));
  }
  auto flushed = sink_->flush();
  if (result && !flushed) result = flushed;
  if (!result) return failed(result.error());
  return result;
}

Result<void> AacWriter::frame_failure(int code) {
  TLOG_ERROR(kTarget, "Failed to encode AAC frame",
             {{"error_type", "aac_frame_encode_failed"}, {"error", av_error_text(code)}});
  return fail("Failed to encode AAC frame");
}

Result<void> AacWriter::encode(std::span<const std::int16_t> frame) {
  int rc;
  if (frame.empty()) {
    rc = avcodec_send_frame(codec_, nullptr);
  } else {
    if (rc = av_frame_make_writable(frame_); rc < 0) return frame_failure(rc);
    auto* out = reinterpret_cast<float*>(frame_->data[0]);
    for (std::size_t i = 0; i < frame.size(); ++i) out[i] = static_cast<float>(frame[i]) / 32768.0f;
    frame_->pts = next_pts_;
    next_pts_ += static_cast<std::int64_t>(frame.size());
    rc = avcodec_send_frame(codec_, frame_);
    ++frames_encoded_;
  }
  if (rc < 0) return frame_failure(rc);
  return write_packets();
}

Result<void> AacWriter::write_packets() {
  for (;;) {
    int rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return frame_failure(rc);
    packet_->stream_index = 0;
    av_packet_rescale_ts(packet_, codec_->time_base, mux_->streams[0]->time_base);
    rc = av_write_frame(mux_, packet_);
    av_packet_unref(packet_);
    if (rc >= 0) {
      avio_flush(io_);
      rc = io_->error;
    }
    if (sink_error_) return fail(*sink_error_);
    if (rc < 0) return frame_failure(rc);
    frame_ends_.push_back(position_);
    while (frame_ends_.size() > 1 && frame_ends_[1] + kUnstoredWindow <= position_) frame_ends_.pop_front();
  }
}

}  // namespace tarvex
