// Real devices through RtAudio (ALSA, PulseAudio). RtAudio delivers no host
// time, so a buffer's capture instant comes from the stream's sample clock,
// anchored to the host clock at the first buffer and re-anchored when the two
// drift apart by more than kReanchorNs.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <rtaudio/RtAudio.h>

#include "audio_io/io.hpp"
#include "platform/core_audio.hpp"

namespace tarvex::audio_io {
namespace {

constexpr std::int64_t kReanchorNs = 200'000'000;

std::uint64_t host_now_ns() { return platform::AudioConvertHostTimeToNanos(platform::AudioGetCurrentHostTime()); }

RtAudio::Api api_of(const std::string& name) {
  if (name == "pulse") return RtAudio::LINUX_PULSE;
  if (name == "alsa") return RtAudio::LINUX_ALSA;
  return RtAudio::UNSPECIFIED;
}

std::optional<RtAudioFormat> rt_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return RTAUDIO_SINT8;
    case SampleFormat::I16: return RTAUDIO_SINT16;
    case SampleFormat::I24: return RTAUDIO_SINT24;
    case SampleFormat::I32: return RTAUDIO_SINT32;
    case SampleFormat::F32: return RTAUDIO_FLOAT32;
    case SampleFormat::F64: return RTAUDIO_FLOAT64;
    default: return std::nullopt;
  }
}

class RtStream;
// The stream whose RtAudio calls or audio thread the current thread serves;
// RtAudio's error callback carries no user data.
thread_local RtStream* t_stream = nullptr;

class RtStream final : public Stream {
 public:
  RtStream(RtAudio::Api api, bool input, std::uint16_t channels, std::uint32_t rate, SampleFormat format,
           InputDataCallback in_cb, OutputDataCallback out_cb, ErrorCallback err_cb)
      : audio_(std::make_unique<RtAudio>(api)),
        input_(input),
        channels_(channels),
        rate_(rate),
        format_(format),
        in_cb_(std::move(in_cb)),
        out_cb_(std::move(out_cb)),
        err_cb_(std::move(err_cb)) {
    audio_->showWarnings(false);
  }

  Result<void> open(unsigned device, unsigned buffer_frames) {
    RtAudio::StreamParameters p;
    p.deviceId = device;
    p.nChannels = channels_;
    unsigned frames = buffer_frames;
    Scope s(this);
    try {
      audio_->openStream(input_ ? nullptr : &p, input_ ? &p : nullptr, *rt_format(format_), rate_, &frames,
                         &RtStream::callback, this, nullptr, &RtStream::error_callback);
    } catch (const RtAudioError& e) {
      return fail(e.getMessage());
    }
    return {};
  }

  ~RtStream() override {
    Scope s(this);
    try {
      if (audio_->isStreamRunning()) audio_->abortStream();
      if (audio_->isStreamOpen()) audio_->closeStream();
    } catch (const RtAudioError&) {
    }
  }

  Result<void> play() override {
    Scope s(this);
    try {
      if (!audio_->isStreamRunning()) audio_->startStream();
    } catch (const RtAudioError& e) {
      return fail(e.getMessage());
    }
    return {};
  }

  Result<void> pause() override {
    Scope s(this);
    try {
      if (audio_->isStreamRunning()) audio_->stopStream();
    } catch (const RtAudioError& e) {
      return fail(e.getMessage());
    }
    // A callback may still be running: it alone touches the anchor, and
    // takes this request on its next call.
    reanchor_.store(true);
    return {};
  }

 private:
  struct Scope {
    RtStream* prev;
    explicit Scope(RtStream* s) : prev(t_stream) { t_stream = s; }
    ~Scope() { t_stream = prev; }
  };

  static int callback(void* out, void* in, unsigned frames, double, RtAudioStreamStatus, void* user) {
    auto* self = static_cast<RtStream*>(user);
    t_stream = self;  // the audio thread serves this stream only
    const std::uint64_t duration = static_cast<std::uint64_t>(frames) * 1000000000ull / self->rate_;
    const std::uint64_t now = host_now_ns();
    const std::uint64_t real_start = now > duration ? now - duration : 0;
    std::uint64_t start = self->anchor_ns_ + (self->frames_ - self->anchor_frames_) * 1000000000ull / self->rate_;
    if (self->reanchor_.exchange(false) || std::abs(static_cast<std::int64_t>(real_start - start)) > kReanchorNs) {
      self->anchor_ns_ = real_start;
      self->anchor_frames_ = self->frames_;
      start = real_start;
    }
    self->frames_ += frames;
    Data d{self->input_ ? in : out, static_cast<std::size_t>(frames) * self->channels_, self->format_};
    if (self->input_) self->in_cb_(d, InputCallbackInfo{start});
    else self->out_cb_(d, OutputCallbackInfo{start});
    return 0;
  }

  static void error_callback(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    if (t_stream && t_stream->err_cb_) t_stream->err_cb_(text);
  }

  std::unique_ptr<RtAudio> audio_;
  bool input_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  SampleFormat format_;
  InputDataCallback in_cb_;
  OutputDataCallback out_cb_;
  ErrorCallback err_cb_;
  // Touched by the audio thread only (and by pause after the stream stopped).
  std::atomic<bool> reanchor_{true};
  std::uint64_t anchor_ns_ = 0, anchor_frames_ = 0, frames_ = 0;
};

class RtDevice final : public Device {
 public:
  RtDevice(RtAudio::Api api, unsigned index, RtAudio::DeviceInfo info) : api_(api), index_(index), info_(std::move(info)) {}

  Result<std::string> name() const override { return info_.name; }

  Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const override {
    return ranges(info_.inputChannels);
  }
  Result<std::vector<SupportedStreamConfigRange>> supported_output_configs() const override {
    return ranges(info_.outputChannels);
  }
  Result<SupportedStreamConfig> default_input_config() const override {
    if (info_.inputChannels == 0) return fail("The device does not support input");
    return SupportedStreamConfig{static_cast<std::uint16_t>(std::min(info_.inputChannels, 2u)), rate(), std::nullopt,
                                 SampleFormat::F32};
  }
  Result<SupportedStreamConfig> default_output_config() const override {
    if (info_.outputChannels == 0) return fail("The device does not support output");
    return SupportedStreamConfig{static_cast<std::uint16_t>(std::min(info_.outputChannels, 2u)), rate(), std::nullopt,
                                 SampleFormat::F32};
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                     InputDataCallback data, ErrorCallback error) override {
    return build(true, config, format, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                      OutputDataCallback data, ErrorCallback error) override {
    return build(false, config, format, nullptr, std::move(data), std::move(error));
  }

 private:
  std::uint32_t rate() const {
    if (info_.preferredSampleRate) return info_.preferredSampleRate;
    return info_.sampleRates.empty() ? 48000 : info_.sampleRates.back();
  }

  // RtAudio converts between formats and lists synthetic rate tables for some
  // APIs, so each channel count is offered at the device's preferred rate only.
  Result<std::vector<SupportedStreamConfigRange>> ranges(unsigned max_channels) const {
    std::vector<SupportedStreamConfigRange> out;
    for (unsigned c = 1; c <= max_channels; ++c)
      for (auto f : {SampleFormat::F32, SampleFormat::I16})
        out.push_back({static_cast<std::uint16_t>(c), rate(), rate(), std::nullopt, f});
    return out;
  }

  Result<std::unique_ptr<Stream>> build(bool input, const StreamConfig& config, SampleFormat format,
                                        InputDataCallback in_cb, OutputDataCallback out_cb, ErrorCallback err_cb) {
    if (!rt_format(format)) return fail(fmt::format("Sample format {} is not supported", sample_format_name(format)));
    auto s = std::make_unique<RtStream>(api_, input, config.channels, config.sample_rate, format, std::move(in_cb),
                                        std::move(out_cb), std::move(err_cb));
    if (auto r = s->open(index_, config.buffer_frames.value_or(512)); !r) return fail(r.error());
    return std::unique_ptr<Stream>(std::move(s));
  }

  RtAudio::Api api_;
  unsigned index_;
  RtAudio::DeviceInfo info_;
};

class RtHost final : public Host {
 public:
  explicit RtHost(RtAudio::Api api) : api_(api) {}

  Result<std::vector<std::shared_ptr<Device>>> devices() override {
    std::vector<std::shared_ptr<Device>> out;
    try {
      RtAudio a(api_);
      a.showWarnings(false);
      unsigned n = a.getDeviceCount();
      for (unsigned i = 0; i < n; ++i) {
        auto info = a.getDeviceInfo(i);
        if (info.probed) out.push_back(std::make_shared<RtDevice>(api_, i, info));
      }
    } catch (const RtAudioError& e) {
      return fail(e.getMessage());
    }
    return out;
  }
  std::shared_ptr<Device> default_input_device() override { return by_default(true); }
  std::shared_ptr<Device> default_output_device() override { return by_default(false); }

 private:
  std::shared_ptr<Device> by_default(bool input) {
    try {
      RtAudio a(api_);
      a.showWarnings(false);
      if (a.getDeviceCount() == 0) return nullptr;
      unsigned i = input ? a.getDefaultInputDevice() : a.getDefaultOutputDevice();
      auto info = a.getDeviceInfo(i);
      if (!info.probed || (input ? info.inputChannels : info.outputChannels) == 0) return nullptr;
      return std::make_shared<RtDevice>(api_, i, info);
    } catch (const RtAudioError&) {
      return nullptr;
    }
  }
  RtAudio::Api api_;
};

}  // namespace

std::shared_ptr<Host> rtaudio_host(const std::string& api) { return std::make_shared<RtHost>(api_of(api)); }

}  // namespace tarvex::audio_io
