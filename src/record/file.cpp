#include "record/file.hpp"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "clock.hpp"
#include "codec/sink.hpp"
#include "logging.hpp"
#include "os_io.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::record::file";
constexpr std::size_t kReadBufferSize = 8192;

const char* decoder_error_text(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "unparseable stream";
    default:
      return "bad metadata";
  }
}

// Decoder state shared with libFLAC's callbacks.
struct DecodeState {
  std::FILE* file = nullptr;
  int read_errno = 0;  // of a read that failed
  bool have_info = false;
  unsigned channels = 0;
  unsigned bits_per_sample = 0;
  unsigned sample_rate = 0;
  std::optional<std::string> error;  // the first decoder error
  std::vector<FLAC__int32> waiting;  // interleaved samples of the last frame
};

// libFLAC's own FILE reader, except that it keeps why a read failed.
FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                      void* client) {
  auto* s = static_cast<DecodeState*>(client);
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  errno = 0;
  *bytes = std::fread(buffer, 1, *bytes, s->file);
  if (std::ferror(s->file)) {
    s->read_errno = errno ? errno : EIO;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  auto* s = static_cast<DecodeState*>(client);
  unsigned channels = frame->header.channels;
  if (channels != s->channels) {
    if (!s->error) s->error = "frame channel count differs from the stream's";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  unsigned n = frame->header.blocksize;
  s->waiting.resize(static_cast<std::size_t>(n) * channels);
  for (unsigned i = 0; i < n; ++i)
    for (unsigned c = 0; c < channels; ++c) s->waiting[static_cast<std::size_t>(i) * channels + c] = buffer[c][i];
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
  auto* s = static_cast<DecodeState*>(client);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->have_info = true;
  s->channels = m->data.stream_info.channels;
  s->bits_per_sample = m->data.stream_info.bits_per_sample;
  s->sample_rate = m->data.stream_info.sample_rate;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
  auto* s = static_cast<DecodeState*>(client);
  if (!s->error) s->error = decoder_error_text(status);
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const {
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why decoding stopped: the OS error of a failed read, else what the decoder
// reported, else its state; missing stream information only when the stream
// ended, or reached audio, without it.
std::string failure_text(const FLAC__StreamDecoder* decoder, const DecodeState& state, bool processed) {
  if (state.read_errno) return os_error_text(state.read_errno);
  if (state.error) return *state.error;
  if (!state.have_info && (processed || FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM))
    return "no stream information";
  return FLAC__stream_decoder_get_resolved_state_string(decoder);
}

}  // namespace

ChunkRead FileRecorder::read_chunk() {
  if (position_ >= chunks_.size()) return EndOfStream{};
  // A position is never handed out twice, so the chunk can be moved out.
  return std::move(chunks_[position_++]);
}

Result<StereoFlacRecorders> read_stereo_flac(const std::string& path) {
  TLOG_INFO(kTarget, fmt::format("Opening stereo FLAC file for replay: {}", path));

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail(os_error_text(errno));
  if (std::setvbuf(file.get(), nullptr, _IOFBF, kReadBufferSize) != 0)
    return fail("Failed to set up the FLAC file's read buffer");
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) return fail("Failed to create FLAC decoder: out of memory");
  DecodeState state;
  state.file = file.get();
  FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
      decoder.get(), &on_read, nullptr, nullptr, nullptr, nullptr, &on_frame, &on_metadata, &on_error, &state);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return fail(fmt::format("Failed to open FLAC stream: {}", FLAC__StreamDecoderInitStatusString[init]));
  const bool processed = FLAC__stream_decoder_process_until_end_of_metadata(decoder.get());
  if (!processed || state.error || !state.have_info)
    return fail(fmt::format("Failed to open FLAC stream: {}", failure_text(decoder.get(), state, processed)));

  if (state.channels != 2) {
    TLOG_ERROR(kTarget, "Only stereo (2-channel) FLAC files are supported for replay",
               {{"error_type", "unsupported_channel_count"}, {"channels", state.channels}, {"expected_channels", 2u}});
    return fail("Only stereo (2-channel) FLAC files are supported for replay");
  }
  TLOG_INFO(kTarget, fmt::format("Stereo FLAC file info - Sample rate: {} Hz, Channels: {}, Bits per sample: {}",
                                 state.sample_rate, state.channels, state.bits_per_sample));
  // Every timestamp divides by the rate, and the stream information is its only source.
  if (state.sample_rate == 0) return fail("Failed to open FLAC stream: sample rate is 0");

  const std::uint64_t start_ns = monotonic_now_ns();
  const std::uint64_t ns_per_frame = 1'000'000'000ull / state.sample_rate;
  const float scale = 1.0f / static_cast<float>(1ull << (state.bits_per_sample - 1));
  std::vector<AudioChunk> left;
  std::vector<AudioChunk> right;
  std::size_t consumed = 0;  // of state.waiting

  for (;;) {
    if (consumed == state.waiting.size()) {
      state.waiting.clear();
      consumed = 0;
      bool ok = FLAC__stream_decoder_process_single(decoder.get());
      if (!ok || state.error) {
        std::string why = failure_text(decoder.get(), state, ok);
        TLOG_ERROR(kTarget, "Error reading FLAC samples",
                   {{"error_type", "flac_read_failed"}, {"error_message", why}});
        TLOG_ERROR(kTarget, "Error reading stereo chunk",
                   {{"error_type", "stereo_chunk_read_failed"}, {"error_message", "Failed to read FLAC samples"}});
        break;
      }
      if (state.waiting.empty()) {
        if (FLAC__stream_decoder_get_state(decoder.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        continue;
      }
    }
    std::size_t take = std::min(state.waiting.size() - consumed, 2 * kFileChunkFrames);
    std::uint64_t index = left.size();
    AudioChunk l;
    AudioChunk r;
    l.samples.reserve(take / 2);
    r.samples.reserve(take / 2);
    for (std::size_t i = 0; i < take; ++i) {
      float v = static_cast<float>(state.waiting[consumed + i]) * scale;
      (i % 2 == 0 ? l : r).samples.push_back(v);
    }
    consumed += take;
    l.index = r.index = index;
    l.timestamp_ns = r.timestamp_ns = start_ns + index * kFileChunkFrames * ns_per_frame;
    l.sample_rate = r.sample_rate = state.sample_rate;
    left.push_back(std::move(l));
    right.push_back(std::move(r));
  }

  TLOG_INFO(kTarget, fmt::format("Loaded {} stereo chunks for replay", left.size()));
  StereoFlacRecorders out;
  out.chunk_count = left.size();
  out.left = std::make_unique<FileRecorder>(std::move(left));
  out.right = std::make_unique<FileRecorder>(std::move(right));
  return out;
}

}  // namespace tarvex
