#pragma once
// Sources for syncer tests and benchmarks: a recorder that hands out a sample
// vector in fixed chunks with exact timestamps, speech at capture rates, and
// the signal helpers around them (noise, delays, the lag between two tracks).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clock.hpp"
#include "record/recorder.hpp"
#include "support/speech.hpp"

namespace tarvex::testing {

// What a test can see of a recorder after the syncer took it over.
struct RecorderProbe {
  std::atomic<std::uint64_t> reads{0};       // read_chunk calls
  std::atomic<std::uint64_t> samples_out{0};  // samples handed out in chunks
  std::atomic<std::uint64_t> stops{0};
  std::atomic<bool> destroyed{false};
  std::atomic<std::uint64_t> first_read_ns{0};  // monotonic time of the first read
  std::function<void()> on_destroy;             // runs in the destructor
  std::function<void()> on_stop;                // runs in stop()
};

struct VectorSource {
  std::vector<float> samples;  // what the source plays, after its first chunk
  std::uint32_t sample_rate = 48000;
  std::size_t chunk_frames = 480;
  std::uint64_t start_ns = 1'000'000'000;
  // The first chunk (timestamp start_ns); its samples must never reach a chunk.
  std::vector<float> first_chunk = std::vector<float>(480, 0.0f);
  // Reads (0 = the first chunk) that fail with `error_text` instead.
  std::vector<std::uint64_t> error_reads;
  std::string error_text = "simulated read error";
  // The end of the stream after this many chunks (first chunk included).
  std::optional<std::uint64_t> end_after_chunks;
  // Loops the samples forever instead of ending after them.
  bool loop = false;
  // sample_rate reported by the chunks after the first (0: the same).
  std::uint32_t later_sample_rate = 0;
};

class VectorRecorder final : public AudioRecorder {
 public:
  explicit VectorRecorder(VectorSource source, std::shared_ptr<RecorderProbe> probe = nullptr)
      : src_(std::move(source)), probe_(probe ? std::move(probe) : std::make_shared<RecorderProbe>()) {}
  ~VectorRecorder() override {
    if (probe_->on_destroy) probe_->on_destroy();
    probe_->destroyed = true;
  }

  ChunkRead read_chunk() override {
    const std::uint64_t call = probe_->reads++;
    if (call == 0) probe_->first_read_ns = monotonic_now_ns();
    for (std::uint64_t r : src_.error_reads)
      if (r == call) return Error(src_.error_text);
    if (stopped_) return EndOfStream{};
    if (src_.end_after_chunks && chunks_ >= *src_.end_after_chunks) return EndOfStream{};
    AudioChunk c;
    c.index = chunks_;
    c.sample_rate = chunks_ == 0 || src_.later_sample_rate == 0 ? src_.sample_rate : src_.later_sample_rate;
    // Exact: the chunk's first frame is frames_before / rate seconds after the start.
    c.timestamp_ns = src_.start_ns + (src_.sample_rate ? frames_before_ * 1'000'000'000ull / src_.sample_rate : 0);
    if (chunks_ == 0) {
      c.samples = src_.first_chunk;
    } else {
      if (!src_.loop && position_ >= src_.samples.size()) return EndOfStream{};
      c.samples.reserve(src_.chunk_frames);
      for (std::size_t i = 0; i < src_.chunk_frames; ++i) {
        if (position_ >= src_.samples.size()) {
          if (!src_.loop || src_.samples.empty()) break;
          position_ = 0;
        }
        c.samples.push_back(src_.samples[position_++]);
      }
    }
    ++chunks_;
    frames_before_ += c.samples.size();
    probe_->samples_out += c.samples.size();
    return c;
  }
  void stop() override {
    if (probe_->on_stop) probe_->on_stop();
    ++probe_->stops;
    stopped_ = true;
  }

 private:
  VectorSource src_;
  std::shared_ptr<RecorderProbe> probe_;
  std::uint64_t chunks_ = 0;
  std::uint64_t frames_before_ = 0;
  std::size_t position_ = 0;
  bool stopped_ = false;
};

// Speech from espeak-ng at `rate`, float in [-1, 1].
inline std::vector<float> speak_at(std::uint32_t rate, const std::string& text, const std::string& voice = "en-us") {
  return testkit::espeak_speech(text, voice, rate);
}

inline double rms(const std::vector<float>& x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// Sentences one after another with `pause_s` of silence between them, to
// `seconds`, at an RMS of 0.08.
inline std::vector<float> speech_passage_at(std::uint32_t rate, double seconds, const std::string& voice = "en-us",
                                            double pause_s = 0.2, int first_sentence = 0) {
  auto out = testkit::joined_sentences(static_cast<std::size_t>(seconds * rate), static_cast<std::size_t>(pause_s * rate),
                                       first_sentence, [&](const std::string& text) { return speak_at(rate, text, voice); });
  const double r = rms(out);
  for (auto& v : out) v = static_cast<float>(v * 0.08 / r);
  return out;
}

inline std::vector<float> gaussian_noise(std::size_t n, std::uint32_t seed, double level_rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, static_cast<float>(level_rms));
  std::vector<float> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

// x delayed by d samples (zeros first), same length.
inline std::vector<float> delay_by(const std::vector<float>& x, std::size_t d) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = d; i < x.size(); ++i) y[i] = x[i - d];
  return y;
}

// x plus noise `db` below x's RMS.
inline std::vector<float> with_noise(std::vector<float> x, double db, std::uint32_t seed) {
  const auto n = gaussian_noise(x.size(), seed, rms(x) * std::pow(10.0, db / 20.0));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += n[i];
  return x;
}

// The lag at which sum(mic[i + lag] * sys[i]) is largest: positive when the
// microphone carries the system track later.
inline int best_lag(const std::vector<float>& mic, const std::vector<float>& sys, int max_lag) {
  int best = 0;
  double best_value = -1e300;
  const int n = static_cast<int>(std::min(mic.size(), sys.size()));
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double s = 0.0;
    for (int i = std::max(0, -lag); i < n && i + lag < n; ++i) s += static_cast<double>(mic[i + lag]) * sys[i];
    if (s > best_value) {
      best_value = s;
      best = lag;
    }
  }
  return best;
}

}  // namespace tarvex::testing
