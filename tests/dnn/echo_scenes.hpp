#pragma once
// Echo scenes at 16 kHz for the echo canceller's tests and benchmarks: far-end
// speech through a synthetic room into the microphone, white noise, and
// optionally a near-end talker for a while (double talk) or a switch of the
// echo path to another room; with the figures a canceller is judged by.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dnn/audio_fixtures.hpp"

namespace tarvex::testing {

struct Room {
  const char* name;
  double length_ms, delay_samples, rt60_ms;
};

inline constexpr Room kRoom30ms{"room_30ms", 30, 3.2, 150};
inline constexpr Room kRoom60ms{"room_60ms", 60, 9.6, 300};
inline constexpr Room kRoom120ms{"room_120ms", 120, 12.8, 600};

struct EchoSceneSpec {
  Room room = kRoom60ms;
  double seconds = 16.0;
  double echo_dbfs = -22.0;   // echo power over the whole scene
  double noise_dbfs = -60.0;  // white noise in the microphone
  // A near-end talker (another voice) during [near_from_s, near_to_s), with the
  // echo `echo_over_near_db` louder than it over that time; none when empty.
  double near_from_s = 0.0, near_to_s = 0.0, echo_over_near_db = 6.0;
  // From this time on the echo comes through another room of the same size; 0: never.
  double switch_at_s = 0.0;
};

struct EchoScene {
  EchoSceneSpec spec;
  std::vector<float> far;    // the reference: what the loudspeaker plays
  std::vector<float> echo;   // its echo in the microphone
  std::vector<float> near;   // the near-end talker (zero outside its time)
  std::vector<float> noise;  // the microphone's own noise
  std::vector<float> mic;    // echo + near + noise
};

inline float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::abs(v));
  return p;
}

inline std::size_t at_seconds(double s) { return static_cast<std::size_t>(s * kRate); }

inline EchoScene make_echo_scene(const EchoSceneSpec& spec) {
  EchoScene s;
  s.spec = spec;
  s.far = speech_passage(spec.seconds, "en-gb");
  const std::size_t n = s.far.size();
  const Room& r = spec.room;
  s.echo = convolve(s.far, room_response(r.length_ms, r.delay_samples, r.rt60_ms, 21));
  const float to_level = static_cast<float>(std::pow(10.0, spec.echo_dbfs / 20.0) / std::sqrt(power(s.echo)));
  for (auto& v : s.echo) v *= to_level;
  if (spec.switch_at_s > 0.0) {
    // Another placement in a room of the same size: later direct path, weaker coupling.
    auto other = convolve(s.far, room_response(r.length_ms, r.delay_samples * 1.7 + 5.0, r.rt60_ms, 33, 0.35f));
    for (std::size_t i = at_seconds(spec.switch_at_s); i < n; ++i) s.echo[i] = other[i] * to_level;
  }
  s.noise = white_noise(n, 8, static_cast<float>(std::pow(10.0, spec.noise_dbfs / 20.0)));
  s.near.assign(n, 0.0f);
  if (spec.near_to_s > spec.near_from_s) {
    auto talker = testkit::joined_sentences(n, kRate / 4, 2, [](const std::string& text) { return speak(text, "en-us"); });
    const std::size_t from = at_seconds(spec.near_from_s), to = std::min(n, at_seconds(spec.near_to_s));
    const double want = power(s.echo, from, to) / std::pow(10.0, spec.echo_over_near_db / 10.0);
    const float g = static_cast<float>(std::sqrt(want / power(talker, from, to)));
    for (std::size_t i = from; i < to; ++i) s.near[i] = g * talker[i];
  }
  s.mic.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.mic[i] = s.echo[i] + s.near[i] + s.noise[i];
  return s;
}

// How a canceller's output relates to its microphone input where it cancels
// nothing: `latency` samples late and scaled by `gain`.
struct Alignment {
  std::size_t latency = 0;
  float gain = 1.0f;
};

// Echo left and near-end change of a canceller's output over [from_s, to_s).
// The near-end component is the projection of the output on the aligned near
// end; what is left after taking it out is compared with the aligned echo and
// noise. Without a near end there the echo figure is the ERLE and the change 0.
struct EchoFigures {
  double erle_db = 0.0;
  double near_change_db = 0.0;
};

inline EchoFigures echo_figures(const EchoScene& s, const std::vector<float>& out, Alignment a, double from_s,
                                double to_s) {
  const std::size_t from = at_seconds(from_s) + a.latency;
  const std::size_t to = std::min(out.size() / 2048 * 2048, at_seconds(to_s) + a.latency);
  double echo = 0.0, near_near = 0.0, out_near = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double e = a.gain * (static_cast<double>(s.echo[i - a.latency]) + s.noise[i - a.latency]);
    const double nd = a.gain * static_cast<double>(s.near[i - a.latency]);
    echo += e * e;
    near_near += nd * nd;
    out_near += out[i] * nd;
  }
  const double g = near_near > 0.0 ? out_near / near_near : 0.0;
  double left = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double r = out[i] - g * a.gain * s.near[i - a.latency];
    left += r * r;
  }
  EchoFigures f;
  f.erle_db = 10.0 * std::log10(echo / std::max(left, 1e-30));
  f.near_change_db = near_near > 0.0 ? 20.0 * std::log10(std::max(g, 1e-6)) : 0.0;
  return f;
}

// The best ERLE a canceller that passes the noise can show over [from_s, to_s).
inline double noise_floor_db(const EchoScene& s, double from_s, double to_s) {
  const std::size_t from = at_seconds(from_s), to = std::min(s.mic.size(), at_seconds(to_s));
  double all = 0.0, noise = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double e = static_cast<double>(s.echo[i]) + s.noise[i];
    all += e * e;
    noise += static_cast<double>(s.noise[i]) * s.noise[i];
  }
  return 10.0 * std::log10(all / noise);
}

// The lag (0 to max_lag samples) at which the output carries the near end of
// [from_s, to_s) best: how late a canceller of unknown latency answers.
inline std::size_t near_end_lag(const EchoScene& s, const std::vector<float>& out, double from_s, double to_s,
                                std::size_t max_lag = 2048) {
  const std::size_t from = at_seconds(from_s), to = std::min(s.near.size(), at_seconds(to_s));
  std::size_t best = 0;
  double best_c = -1e300;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    double c = 0.0;
    for (std::size_t i = from; i < to && i + lag < out.size(); i += 2) c += out[i + lag] * static_cast<double>(s.near[i]);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

}  // namespace tarvex::testing
