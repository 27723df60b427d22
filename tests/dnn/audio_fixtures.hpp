#pragma once
// Test and benchmark audio at 16 kHz: espeak-ng speech, noise, room responses,
// and the quality figures the models are judged by. Shared by tests/ and bench/.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/speech.hpp"

namespace tarvex::testing {

inline constexpr int kRate = 16000;

// Speech from espeak-ng at 16 kHz.
inline std::vector<float> speak(const std::string& text, const std::string& voice = "en-us", int words_per_minute = 160,
                                int pitch = 50) {
  return testkit::espeak_speech(text, voice, kRate, words_per_minute, pitch);
}

inline double power(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  if (from >= to) return 0.0;
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return s / static_cast<double>(to - from);
}

inline void scale_to_rms(std::vector<float>& x, double rms) {
  const double p = power(x);
  if (p <= 0.0) return;
  const float g = static_cast<float>(rms / std::sqrt(p));
  for (auto& v : x) v *= g;
}

inline std::vector<float> white_noise(std::size_t n, std::uint32_t seed, float rms = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

// Canteen babble: `talkers` streams drawn from twelve recordings (six
// sentences, two voices each, varied pitch and speed), each from its own random
// offset and at its own level, summed and normalised.
inline std::vector<float> babble(std::size_t n, std::uint32_t seed, float rms = 0.1f, int talkers = 64) {
  static const char* texts[] = {
      "the committee will meet again next week to discuss the budget for the coming year",
      "she walked along the river bank until the sun went down behind the hills",
      "please remember to bring your notes and the printed slides to the afternoon session",
      "a cup of coffee and a slice of cake were waiting for him on the kitchen table",
      "the train to the city leaves every twenty minutes from the second platform",
      "they painted the old fence white and planted flowers along the garden path",
  };
  static const char* voices[] = {"en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-us+f3"};
  std::vector<std::vector<float>> recordings;
  for (int r = 0; r < 12; ++r) {
    recordings.push_back(speak(texts[r % 6], voices[(r + r / 6) % 6], 140 + 9 * (r % 5), 25 + 6 * r));
    scale_to_rms(recordings.back(), 0.1);
  }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> level(0.5, 1.5);
  std::vector<float> out(n, 0.0f);
  for (int t = 0; t < talkers; ++t) {
    const auto& v = recordings[static_cast<std::size_t>(t) % recordings.size()];
    const float g = static_cast<float>(level(rng));
    const std::size_t offset = rng() % v.size();
    for (std::size_t i = 0; i < n; ++i) out[i] += g * v[(i + offset) % v.size()];
  }
  scale_to_rms(out, rms);
  return out;
}

// Clean speech of about `seconds`: sentences one after another with short pauses.
inline std::vector<float> speech_passage(double seconds, const std::string& voice = "en-us") {
  auto out = testkit::joined_sentences(static_cast<std::size_t>(seconds * kRate), kRate / 4, 0,
                                       [&](const std::string& text) { return speak(text, voice); });
  scale_to_rms(out, 0.08);
  return out;
}

// noise scaled so that speech power over noise power is `snr_db`.
inline std::vector<float> mix_at_snr(const std::vector<float>& speech, std::vector<float> noise, double snr_db) {
  const double ps = power(speech), pn = power(noise, 0, speech.size());
  const float g = static_cast<float>(std::sqrt(ps / (pn * std::pow(10.0, snr_db / 10.0))));
  std::vector<float> out(speech.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i] + g * noise[i];
  return out;
}

// Segmental SNR of `processed` against `clean` (already aligned), in dB: the mean
// over 512-sample segments of 10 log10(clean / error), each clamped to
// [-10, 35] dB, over the segments whose clean energy is within 40 dB of the
// loudest segment (speech pauses carry no speech to measure against).
inline double segmental_snr(const std::vector<float>& clean, const std::vector<float>& processed, std::size_t from = 0) {
  constexpr std::size_t seg = 512;
  const std::size_t n = std::min(clean.size(), processed.size());
  std::vector<double> es, ee;
  for (std::size_t s = from; s + seg <= n; s += seg) {
    double e = 0.0, d = 0.0;
    for (std::size_t i = s; i < s + seg; ++i) {
      e += static_cast<double>(clean[i]) * clean[i];
      const double diff = static_cast<double>(clean[i]) - processed[i];
      d += diff * diff;
    }
    es.push_back(e);
    ee.push_back(d);
  }
  const double loudest = es.empty() ? 0.0 : *std::max_element(es.begin(), es.end());
  double sum = 0.0;
  int count = 0;
  for (std::size_t i = 0; i < es.size(); ++i) {
    if (es[i] < loudest * 1e-4 || es[i] <= 0.0) continue;
    const double snr = 10.0 * std::log10(es[i] / std::max(ee[i], 1e-20));
    sum += std::clamp(snr, -10.0, 35.0);
    ++count;
  }
  return count ? sum / count : 0.0;
}

// x delayed by `delay` samples and scaled by `gain`, same length as x.
inline std::vector<float> delayed(const std::vector<float>& x, std::size_t delay, float gain = 1.0f) {
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t i = delay; i < x.size(); ++i) out[i] = gain * x[i - delay];
  return out;
}

// A synthetic room: direct path after `delay_samples` (fractional, via a short
// windowed sinc), then exponentially decaying diffuse reflections up to
// `length_ms`, with a reverberation time of `rt60_ms`.
inline std::vector<float> room_response(double length_ms, double delay_samples, double rt60_ms, std::uint32_t seed,
                                        float direct_gain = 0.5f) {
  const std::size_t len = static_cast<std::size_t>(length_ms * kRate / 1000.0);
  std::vector<float> h(len, 0.0f);
  for (int k = -8; k <= 8; ++k) {
    const long i = static_cast<long>(std::floor(delay_samples)) + k;
    if (i < 0 || i >= static_cast<long>(len)) continue;
    const double t = static_cast<double>(i) - delay_samples;
    const double sinc = std::abs(t) < 1e-9 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    const double win = 0.5 * (1.0 + std::cos(M_PI * t / 9.0));
    h[static_cast<std::size_t>(i)] += static_cast<float>(direct_gain * sinc * win);
  }
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  const double decay = std::log(1000.0) / (rt60_ms * kRate / 1000.0);  // 60 dB over rt60
  const std::size_t first = static_cast<std::size_t>(delay_samples) + 40;
  for (std::size_t i = first; i < len; ++i) {
    h[i] += static_cast<float>(0.15 * direct_gain * d(rng) * std::exp(-decay * static_cast<double>(i - first)));
  }
  return h;
}

inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] == 0.0f) continue;
    const std::size_t m = std::min(h.size(), x.size() - i);
    for (std::size_t j = 0; j < m; ++j) y[i + j] += x[i] * h[j];
  }
  return y;
}

// Echo return loss enhancement in dB over [from, to): the echo's power over the
// residual's.
inline double erle_db(const std::vector<float>& echo, const std::vector<float>& residual, std::size_t from,
                      std::size_t to = SIZE_MAX) {
  return 10.0 * std::log10(power(echo, from, to) / std::max(power(residual, from, to), 1e-30));
}

// Whether two arrays hold the same bits: a rewrite for speed must not change
// the rounding of a single value (and NaN must equal itself).
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace tarvex::testing
