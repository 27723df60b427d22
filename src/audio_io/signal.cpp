#include "audio_io/signal.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <samplerate.h>
#include <sndfile.h>

namespace tarvex::audio_io {

using platform::SignalSpec;

Result<LoadedAudio> load_wav(const std::filesystem::path& path, std::uint32_t sample_rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return fail(fmt::format("Failed to open audio file {}: {}", path.string(), sf_strerror(nullptr)));
  LoadedAudio out;
  out.channels = static_cast<std::uint16_t>(info.channels);
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  out.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_count_t got = sf_readf_float(f, out.samples.data(), info.frames);
  sf_close(f);
  out.samples.resize(static_cast<std::size_t>(got) * info.channels);
  if (sample_rate && sample_rate != out.sample_rate && !out.samples.empty()) {
    double ratio = static_cast<double>(sample_rate) / out.sample_rate;
    std::vector<float> conv(static_cast<std::size_t>(std::ceil(got * ratio) + 16) * out.channels);
    SRC_DATA d{};
    d.data_in = out.samples.data();
    d.input_frames = static_cast<long>(got);
    d.data_out = conv.data();
    d.output_frames = static_cast<long>(conv.size() / out.channels);
    d.src_ratio = ratio;
    int rc = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, out.channels);
    if (rc != 0) return fail(fmt::format("Failed to convert audio file {}: {}", path.string(), src_strerror(rc)));
    conv.resize(static_cast<std::size_t>(d.output_frames_gen) * out.channels);
    out.samples = std::move(conv);
    out.sample_rate = sample_rate;
  }
  return out;
}

struct SignalGenerator::Channel {
  SignalSpec spec;
  std::uint32_t rate;
  std::uint64_t position = 0;
  std::mt19937_64 rng;
  std::shared_ptr<const LoadedAudio> wav;
  std::uint16_t wav_channel = 0;
  bool ended = false;

  float next() {
    std::uint64_t n = position++;
    switch (spec.kind) {
      case SignalSpec::Kind::Silence: return 0.0f;
      case SignalSpec::Kind::Tone:
        return static_cast<float>(spec.amplitude *
                                  std::sin(2 * std::numbers::pi * spec.frequency * static_cast<double>(n) / rate));
      case SignalSpec::Kind::Noise: {
        std::uniform_real_distribution<double> u(-spec.amplitude, spec.amplitude);
        return static_cast<float>(u(rng));
      }
      case SignalSpec::Kind::Wav: {
        std::size_t frames = wav->frames();
        if (frames == 0) {
          ended = spec.at_end == SignalSpec::AtEnd::Stop;
          return 0.0f;
        }
        if (n >= frames) {
          if (spec.at_end != SignalSpec::AtEnd::Loop) {
            ended = spec.at_end == SignalSpec::AtEnd::Stop;
            return 0.0f;
          }
          n %= frames;
        }
        return wav->samples[n * wav->channels + wav_channel];
      }
    }
    return 0.0f;
  }

  void skip(std::uint64_t frames) {
    if (spec.kind != SignalSpec::Kind::Noise) {
      position += frames;
      return;
    }
    for (std::uint64_t i = 0; i < frames; ++i) (void)next();
  }
};

Result<std::unique_ptr<SignalGenerator>> SignalGenerator::create(const SignalSpec& spec, std::uint32_t sample_rate,
                                                                 std::uint16_t channels) {
  auto g = std::unique_ptr<SignalGenerator>(new SignalGenerator());
  g->channels_ = channels == 0 ? 1 : channels;
  auto make = [&](const SignalSpec& s, std::uint16_t out_channel, bool per_channel) -> Result<std::shared_ptr<Channel>> {
    auto c = std::make_shared<Channel>();
    c->spec = s;
    c->rate = sample_rate;
    c->rng.seed(s.seed);
    if (s.kind == SignalSpec::Kind::Wav) {
      auto w = load_wav(s.path, sample_rate);
      if (!w) return fail(w.error());
      c->wav = std::make_shared<const LoadedAudio>(std::move(*w));
      // A per-channel WAV gives its first channel; otherwise output channel c
      // takes file channel c, wrapping around.
      c->wav_channel = per_channel || c->wav->channels == 0 ? 0 : out_channel % c->wav->channels;
    }
    return c;
  };
  for (std::uint16_t ch = 0; ch < g->channels_; ++ch) {
    bool per = !spec.channels.empty();
    const SignalSpec& s = per ? spec.channels[ch % spec.channels.size()] : spec;
    // Identical generators (noise, tones) on every channel share one state, so
    // channels carry the same values; WAV channels differ.
    if (!per && s.kind != SignalSpec::Kind::Wav && ch > 0) {
      g->per_channel_.push_back(g->per_channel_.front());
      continue;
    }
    auto c = make(s, ch, per);
    if (!c) return fail(c.error());
    g->per_channel_.push_back(*c);
  }
  return g;
}

void SignalGenerator::start_at(std::uint64_t host_ns) {
  const std::uint64_t epoch = platform::scene_activated_ns();
  const std::uint64_t since = host_ns > epoch ? host_ns - epoch : 0;
  const Channel* prev = nullptr;
  for (const auto& c : per_channel_) {
    if (c.get() == prev || c->spec.clock != SignalSpec::Clock::Scene) continue;
    prev = c.get();
    const auto target = static_cast<std::uint64_t>(static_cast<double>(since) * c->rate / 1e9);
    if (target > c->position) c->skip(target - c->position);
  }
}

bool SignalGenerator::read(float* out, std::size_t frames) {
  // Shared channel states advance once per frame.
  for (std::size_t f = 0; f < frames; ++f) {
    const Channel* prev = nullptr;
    float prev_value = 0;
    for (std::uint16_t ch = 0; ch < channels_; ++ch) {
      Channel* c = per_channel_[ch].get();
      float v = c == prev ? prev_value : c->next();
      prev = c;
      prev_value = v;
      out[f * channels_ + ch] = ended_ ? 0.0f : v;
    }
    for (const auto& c : per_channel_)
      if (c->ended) ended_ = true;
  }
  return !ended_;
}

}  // namespace tarvex::audio_io
