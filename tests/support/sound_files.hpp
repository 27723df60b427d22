#pragma once
// Sound files in tests: writing the WAVs a scene plays, reading back what the
// recorder wrote (any format libsndfile reads).
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/speech.hpp"

namespace tarvex::testkit {

// A mono 32-bit float WAV.
inline void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(std::string("cannot write ") + path + ": " + sf_strerror(nullptr));
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// `seconds` of the test sentences at 48 kHz, from sentence `first` on, with
// `pause` silent samples after each, as a WAV; returns its scene source, which
// plays it in a loop.
inline std::string speech_wav_source(const std::string& path, double seconds, int first = 0, std::size_t pause = 4800) {
  auto speech = joined_sentences(static_cast<std::size_t>(48000 * seconds), pause, first,
                                 [](const std::string& text) { return espeak_speech(text, "en-us", 48000); });
  write_wav(path, speech, 48000);
  return R"({"kind": "wav", "path": ")" + path + R"(", "at_end": "loop"})";
}

struct SoundFile {
  int sample_rate = 0;
  int channels = 0;
  int format = 0;  // SF_FORMAT_* container and subtype
  std::int64_t frames = 0;           // frames read
  std::int64_t declared_frames = 0;  // what the header says
  std::vector<float> samples;        // interleaved

  std::vector<float> channel(int c) const {
    std::vector<float> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += static_cast<std::size_t>(channels))
      out.push_back(samples[i]);
    return out;
  }
};

inline SoundFile read_sound_file(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error(std::string("cannot read ") + path + ": " + sf_strerror(nullptr));
  SoundFile out;
  out.sample_rate = info.samplerate;
  out.channels = info.channels;
  out.format = info.format;
  // Read to the end rather than trusting info.frames: a stream that declares
  // no length (a FLAC whose encoder never finished) reports a huge one.
  std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
  sf_count_t got;
  while ((got = sf_readf_float(f, block.data(), 4096)) > 0) {
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + got * info.channels);
    out.frames += got;
  }
  out.declared_frames = info.frames;
  sf_close(f);
  return out;
}

// Power of the frequency `hz` in `x` relative to the power of `x` (Goertzel):
// near 1 for a pure tone of that frequency, near 0 when it is absent.
inline double tone_share(const std::vector<float>& x, double hz, int rate) {
  if (x.empty()) return 0;
  const double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += static_cast<double>(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return energy > 0 ? 2 * power / (static_cast<double>(x.size()) * energy) : 0;
}

inline double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace tarvex::testkit
