#include "record/microphone.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "logging.hpp"
#include "record/non_finite.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::record::microphone";
constexpr auto kReadTimeout = std::chrono::milliseconds(2000);

std::string render_name(const Result<std::string>& name) {
  if (name) return fmt::format("Ok({})", log::debug_quote(*name));
  return fmt::format("Err({})", log::debug_quote(name.error().message()));
}

// State owned by the input callback.
struct CallbackState {
  Sender<MicrophoneMessage> sender;
  std::shared_ptr<std::atomic<bool>> running;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::shared_ptr<NonFiniteSamples> non_finite;
  std::uint64_t counter = 0;
  bool end_sent = false;
};

}  // namespace

std::optional<audio_io::SupportedStreamConfig> choose_microphone_config(
    const std::vector<audio_io::SupportedStreamConfigRange>& ranges) {
  std::vector<audio_io::SupportedStreamConfigRange> kept;
  for (const auto& r : ranges)
    if (r.sample_format == audio_io::SampleFormat::F32) kept.push_back(r);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.min_sample_rate < b.min_sample_rate; });
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.channels < b.channels; });
  if (kept.empty()) return std::nullopt;
  const auto& r = kept.front();
  return audio_io::SupportedStreamConfig{r.channels, r.max_sample_rate, r.buffer_size, audio_io::SampleFormat::F32};
}

std::vector<float> downmix_to_mono(const float* data, std::size_t len, std::uint16_t channels) {
  if (channels <= 1) return std::vector<float>(data, data + len);
  std::size_t frames = len / channels;
  std::vector<float> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c) sum += data[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

Result<std::unique_ptr<MicrophoneRecorder>> microphone_recorder_new() {
  log::Span span(kTarget, "microphone_recorder_new");
  TLOG_INFO(kTarget, "Initializing microphone recorder...");
  auto [tx, rx] = channel<MicrophoneMessage>();
  auto running = std::make_shared<std::atomic<bool>>(true);

  auto host = audio_io::default_host();
  auto devices = host->devices();
  if (!devices) return fail(devices.error());
  for (const auto& d : *devices) {
    auto configs = d->supported_input_configs();
    if (configs && !configs->empty()) TLOG_INFO(kTarget, "Found input device: " + render_name(d->name()));
  }

  auto device = host->default_input_device();
  if (!device) {
    TLOG_ERROR(kTarget, "No input device available", {{"error_type", "no_input_device"}});
    return fail("No input device available");
  }
  TLOG_INFO(kTarget, "Default microphone device: " + render_name(device->name()));

  auto ranges = device->supported_input_configs();
  if (!ranges) {
    TLOG_ERROR(kTarget, "Error while querying microphone configs",
               {{"error_type", "query_configs_failed"}, {"error_message", ranges.error().message()}});
    return fail("Error while querying microphone configs");
  }
  for (const auto& r : *ranges) TLOG_INFO(kTarget, "Available microphone config: " + audio_io::debug_string(r));

  auto config = choose_microphone_config(*ranges);
  if (!config) {
    TLOG_ERROR(kTarget, "No supported input config found", {{"error_type", "no_supported_config"}});
    return fail("No supported input config found");
  }
  TLOG_INFO(kTarget, "Microphone config: " + audio_io::debug_string(*config));

  auto state = std::make_shared<CallbackState>();
  state->sender = tx;
  state->running = running;
  state->channels = config->channels;
  state->sample_rate = config->sample_rate;
  auto non_finite = std::make_shared<NonFiniteSamples>(kTarget, "Microphone");
  state->non_finite = non_finite;

  auto data_cb = [state](const audio_io::Data& data, const audio_io::InputCallbackInfo& info) {
    CallbackState& s = *state;
    if (!s.running->load()) {
      if (!s.end_sent) {
        (void)s.sender.send(std::nullopt);
        s.end_sent = true;
      }
      return;
    }
    AudioChunk chunk;
    chunk.samples = downmix_to_mono(data.as<const float>(), data.len, s.channels);
    s.non_finite->zero(chunk.samples);
    chunk.index = s.counter++;
    chunk.timestamp_ns = info.capture_ns;
    chunk.sample_rate = s.sample_rate;
    if (!s.sender.send(std::move(chunk))) {
      TLOG_ERROR(kTarget, "Failed to send microphone audio chunk",
                 {{"error", log::display("sending on a disconnected channel")}, {"error_type", "microphone_chunk_send_failed"}});
    }
  };
  auto error_cb = [](const std::string& e) { TLOG_ERROR(kTarget, "An error occurred on microphone stream: " + e); };

  audio_io::StreamConfig sc{config->channels, config->sample_rate, std::nullopt};
  auto stream = device->build_input_stream(sc, audio_io::SampleFormat::F32, data_cb, error_cb);
  if (!stream) return fail(stream.error());
  if (auto r = (*stream)->play(); !r) return fail(r.error());

  auto rec = std::unique_ptr<MicrophoneRecorder>(new MicrophoneRecorder());
  rec->sender_ = std::move(tx);
  rec->receiver_ = std::move(rx);
  rec->stream_ = std::move(*stream);
  rec->running_ = std::move(running);
  rec->non_finite_ = std::move(non_finite);
  return rec;
}

ChunkRead MicrophoneRecorder::read_chunk() {
  if (ended_) return EndOfStream{};
  auto [status, msg] = receiver_.recv_deadline(std::chrono::steady_clock::now() + kReadTimeout);
  if (status != RecvStatus::Value) {
    TLOG_ERROR(kTarget, "Microphone audio timeout",
               {{"error_type", "microphone_audio_timeout"}, {"timeout_ms", std::uint64_t{2000}}});
    return Error("Microphone audio timeout");
  }
  if (!*msg) {
    ended_ = true;
    return EndOfStream{};
  }
  std::size_t n = receiver_.pending();
  if (n >= 100 && n % 100 == 0) TLOG_WARN(kTarget, fmt::format("Microphone audio buffer is backed up: {}", n));
  AudioChunk chunk = std::move(**msg);
  if (auto r = validate_chunk_timestamps(validator_, chunk, "Microphone"); !r) return r.error();
  return chunk;
}

void MicrophoneRecorder::stop() {
  if (!running_->load()) return;
  TLOG_INFO(kTarget, "Stopping microphone recorder");
  running_->store(false);
  if (auto r = stream_->pause(); !r) TLOG_ERROR(kTarget, "Failed to stop microphone stream: " + r.error().message());
  // The stream may have stopped before delivering another buffer, so the
  // callback may never send the marker; the consumer still has to see the end.
  (void)sender_.send(std::nullopt);
}

MicrophoneRecorder::~MicrophoneRecorder() {
  TLOG_INFO(kTarget, "Dropping microphone stream");
  running_->store(false);
  (void)sender_.send(std::nullopt);
  stream_.reset();
}

}  // namespace tarvex
