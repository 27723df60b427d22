// The echo canceller beside speexdsp (alone and with its residual echo
// suppression) and WebRTC audio processing, on the same scenes, in three rooms:
// far end only; double talk (a near-end talker from 8 to 13 s, the echo 6 dB
// louder); and an echo path that switches to another room at 10 s. Echo at
// -22 dBFS, white noise at -60 dBFS in the microphone. One iteration runs the
// three 16 s scenes of one room; every figure is taken with the canceller's own
// delay and gain aligned. And the cost of our canceller per 128 ms step, apart
// for the steps that begin with its reset, with the built-in model and with a
// model that returns a zero gain at once (the canceller's own share). Beside
// them a bound: the same filter structure (four taps per bin, the reset and its
// replay) with a Kalman gain that is told the true near-end power of every bin
// and frame, which no canceller knows; what it leaves in double talk is about
// the least any model in this structure can leave. Its frames run on across the
// reset, where the canceller's start from zero: in the canceller the same gain
// leaves about 4 dB more echo in double talk unless it learns nothing from the
// first three frames after a reset. A second bound is told only the near end's
// local power, its mean over five neighbouring bins and the last four frames:
// about the most a canceller could know, since one bin of one frame shows a
// single draw of the near end, not its power.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dnn/aec/nkf.hpp"
#include "dnn/echo_scenes.hpp"
#include "dnn/test_models.hpp"
#include "fft.hpp"
#include "model_bench_support.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

using namespace tarvex::bench;

constexpr double kSeconds = 16.0;
constexpr double kNearFrom = 8.0, kNearTo = 13.0, kSwitchAt = 10.0;

struct RoomScenes {
  EchoScene far_only, double_talk, path_switch;
};

const RoomScenes& room_scenes(const Room& room) {
  static std::vector<std::pair<const char*, RoomScenes>> made;
  for (const auto& [name, s] : made) {
    if (name == room.name) return s;
  }
  RoomScenes s;
  s.far_only = make_echo_scene({.room = room, .seconds = kSeconds});
  s.double_talk = make_echo_scene({.room = room, .seconds = kSeconds, .near_from_s = kNearFrom, .near_to_s = kNearTo});
  s.path_switch = make_echo_scene({.room = room, .seconds = kSeconds, .switch_at_s = kSwitchAt});
  made.emplace_back(room.name, std::move(s));
  return made.back().second;
}

// A canceller of a scene's reference and microphone -> output. `alignment` is
// its known delay and gain; without one it is found from the near end.
struct Canceller {
  std::optional<Alignment> alignment;
  std::function<std::vector<float>(const EchoScene&)> run;
};

// Only the bound reads more of the scene than the reference and microphone.
template <class F>
std::function<std::vector<float>(const EchoScene&)> on_signals(F f) {
  return [f](const EchoScene& s) { return f(s.far, s.mic); };
}

constexpr Alignment kOurs{1024, 1.4985f};

Canceller ours() {
  return {kOurs, on_signals([](const std::vector<float>& far, const std::vector<float>& mic) {
            auto c = nkf_echo_canceller_new();
            std::vector<float> out(mic.size(), 0.0f);
            for (std::size_t at = 0; at < whole_steps(mic.size()); at += kStep) {
              nkf_process(c, std::span(far).subspan(at, kStep), std::span(mic).subspan(at, kStep),
                          std::span(out).subspan(at, kStep));
            }
            return out;
          })};
}

// The canceller's framing: 1024-point Hann frames on 256-sample hops.
std::vector<std::vector<std::complex<float>>> spectra(const std::vector<float>& x, const std::vector<float>& window) {
  std::vector<std::vector<std::complex<float>>> out;
  std::vector<float> frame(1024, 0.0f), windowed(1024);
  for (std::size_t at = 0; at + 256 <= x.size(); at += 256) {
    std::copy(frame.begin() + 256, frame.end(), frame.begin());
    std::copy_n(x.begin() + static_cast<long>(at), 256, frame.end() - 256);
    for (std::size_t i = 0; i < 1024; ++i) windowed[i] = frame[i] * window[i];
    out.emplace_back(513);
    rfft_forward(windowed, out.back());
  }
  return out;
}

// The near end's power (with the noise) in every bin and frame, or (local) its
// mean over five neighbouring bins and the last four frames.
std::vector<std::vector<double>> near_power(const std::vector<std::vector<std::complex<float>>>& N,
                                            const std::vector<std::vector<std::complex<float>>>& V, bool local) {
  const std::size_t frames = N.size(), F = frames ? N[0].size() : 0;
  std::vector<std::vector<double>> p(frames, std::vector<double>(F));
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t f = 0; f < F; ++f) p[k][f] = std::norm(N[k][f]) + std::norm(V[k][f]);
  }
  if (!local) return p;
  constexpr std::size_t kBins = 2, kFrames = 4;  // bins either side, frames up to this one
  std::vector<std::vector<double>> out(frames, std::vector<double>(F));
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t f = 0; f < F; ++f) {
      double sum = 0.0;
      std::size_t n = 0;
      for (std::size_t j = k + 1 - std::min(k + 1, kFrames); j <= k; ++j) {
        for (std::size_t b = f - std::min(f, kBins); b <= std::min(F - 1, f + kBins); ++b, ++n) sum += p[j][b];
      }
      out[k][f] = sum / static_cast<double>(n);
    }
  }
  return out;
}

Canceller bound_near_power(bool local) {
  return {kOurs, [local](const EchoScene& s) {
            constexpr std::size_t F = 513, L = 4;
            constexpr double kInit = 0.5, kDrift = 1e-3, kFloor = 1e-7;
            std::vector<float> window(1024);
            for (std::size_t i = 0; i < 1024; ++i) {
              const double v = std::sin(M_PI * static_cast<double>(i) / 1023.0);
              window[i] = static_cast<float>(v * v);
            }
            const auto X = spectra(s.far, window), Y = spectra(s.mic, window);
            const auto near = near_power(spectra(s.near, window), spectra(s.noise, window), local);
            std::vector<std::array<std::complex<double>, L>> w(F);
            std::vector<std::array<double, L>> P(F);
            const auto reset = [&] {
              for (auto& v : w) v.fill(0.0);
              for (auto& v : P) v.fill(kInit);
            };
            const auto tap = [&](std::size_t k, std::size_t f, std::size_t j) {
              return k + j < L - 1 ? std::complex<double>{} : std::complex<double>(X[k + j - (L - 1)][f]);
            };
            std::vector<float> out(s.mic.size(), 0.0f), overlap(1024, 0.0f), synthesis(1024);
            std::vector<std::complex<float>> cleaned(F);
            const auto step = [&](std::size_t k) {
              for (std::size_t f = 0; f < F; ++f) {
                std::complex<double> e = Y[k][f];
                double explained = 0.0;
                for (std::size_t j = 0; j < L; ++j) {
                  e -= tap(k, f, j) * w[f][j];
                  explained += P[f][j] * std::norm(tap(k, f, j));
                }
                const double d = explained + near[k][f] + 1e-12;
                std::complex<double> left = Y[k][f];
                for (std::size_t j = 0; j < L; ++j) {
                  const auto x = tap(k, f, j);
                  w[f][j] += P[f][j] * std::conj(x) / d * e;
                  P[f][j] += -P[f][j] * P[f][j] * std::norm(x) / d + kDrift * std::norm(w[f][j]) + kFloor;
                  left -= x * w[f][j];
                }
                cleaned[f] = std::complex<float>(left);
              }
            };
            reset();
            for (std::size_t k = 0; k < X.size(); ++k) {
              if (k >= 64 && k % 64 == 0) {
                reset();
                for (std::size_t r = k - 32; r < k; ++r) step(r);
              }
              step(k);
              cleaned[0].imag(0.0f);
              cleaned[F - 1].imag(0.0f);
              rfft_inverse(cleaned, synthesis);
              std::copy_n(overlap.begin(), 256, out.begin() + static_cast<long>(k * 256));
              std::copy(overlap.begin() + 256, overlap.end(), overlap.begin());
              std::fill(overlap.end() - 256, overlap.end(), 0.0f);
              for (std::size_t i = 0; i < 1024; ++i) overlap[i] += synthesis[i] / 1024.0f * window[i];
            }
            return out;
          }};
}

Canceller speexdsp(bool residual_suppression) {
  return {std::nullopt, on_signals([residual_suppression](const std::vector<float>& far, const std::vector<float>& mic) {
            constexpr int frame = 256;
            SpeexEchoState* echo = speex_echo_state_init(frame, 1024);
            int rate = kRate;
            speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            SpeexPreprocessState* pre = nullptr;
            if (residual_suppression) {
              pre = speex_preprocess_state_init(frame, kRate);
              speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
            }
            std::vector<float> out(mic.size(), 0.0f);
            std::int16_t rec[frame], play[frame], res[frame];
            for (std::size_t at = 0; at + frame <= mic.size(); at += frame) {
              for (int i = 0; i < frame; ++i) {
                rec[i] = to_i16(mic[at + i]);
                play[i] = to_i16(far[at + i]);
              }
              speex_echo_cancellation(echo, rec, play, res);
              if (pre) speex_preprocess_run(pre, res);
              for (int i = 0; i < frame; ++i) out[at + i] = res[i] / 32767.0f;
            }
            if (pre) speex_preprocess_state_destroy(pre);
            speex_echo_state_destroy(echo);
            return out;
          })};
}

Canceller webrtc_high() {
  return {std::nullopt, on_signals([](const std::vector<float>& far_in, const std::vector<float>& mic_in) {
            std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
            apm->echo_cancellation()->enable_drift_compensation(false);
            apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
            apm->echo_cancellation()->Enable(true);
            constexpr std::size_t frame = 160;
            std::vector<float> out(mic_in.size(), 0.0f);
            float far[frame], mic[frame];
            for (std::size_t at = 0; at + frame <= mic_in.size(); at += frame) {
              std::copy_n(far_in.begin() + static_cast<long>(at), frame, far);
              std::copy_n(mic_in.begin() + static_cast<long>(at), frame, mic);
              const float* fsrc[] = {far};
              apm->AnalyzeReverseStream(fsrc, frame, kRate, webrtc::AudioProcessing::kMono);
              apm->set_stream_delay_ms(0);
              const float* src[] = {mic};
              float* dst[] = {mic};
              apm->ProcessStream(src, frame, kRate, webrtc::AudioProcessing::kMono, kRate,
                                 webrtc::AudioProcessing::kMono, dst);
              std::copy_n(mic, frame, out.begin() + static_cast<long>(at));
            }
            return out;
          })};
}

// The peers take 16-bit input: a scene that would clip there measures nothing.
bool fits_16_bit(const EchoScene& s) { return peak(s.far) < 1.0f && peak(s.mic) < 1.0f; }

void echo_benchmark(benchmark::State& state, Canceller c, Room room) {
  const auto& scenes = room_scenes(room);
  for (const EchoScene* s : {&scenes.far_only, &scenes.double_talk, &scenes.path_switch}) {
    if (!fits_16_bit(*s)) {
      state.SkipWithError("scene clips in 16 bits");
      return;
    }
  }
  std::vector<float> far_only, double_talk, path_switch;
  for (auto _ : state) {
    far_only = c.run(scenes.far_only);
    double_talk = c.run(scenes.double_talk);
    path_switch = c.run(scenes.path_switch);
    benchmark::DoNotOptimize(path_switch.data());
  }
  const Alignment a = c.alignment.value_or(
      Alignment{near_end_lag(scenes.double_talk, double_talk, kNearFrom, kNearTo), 1.0f});
  const auto end = kSeconds - 0.2;  // the last partial step is not processed
  const auto fig = [&](const EchoScene& s, const std::vector<float>& out, double from, double to) {
    return echo_figures(s, out, a, from, to);
  };
  state.counters["latency"] = static_cast<double>(a.latency);
  state.counters["noise_floor_dB"] = noise_floor_db(scenes.far_only, 2.0, end);
  state.counters["far_end_erle_dB"] = fig(scenes.far_only, far_only, 2.0, end).erle_db;
  state.counters["switch_erle_1s_dB"] = fig(scenes.path_switch, path_switch, kSwitchAt, kSwitchAt + 1.0).erle_db;
  state.counters["switch_erle_2nd_half_s_dB"] =
      fig(scenes.path_switch, path_switch, kSwitchAt + 0.5, kSwitchAt + 1.0).erle_db;
  state.counters["before_dt_erle_dB"] = fig(scenes.double_talk, double_talk, 2.0, kNearFrom).erle_db;
  const auto dt = fig(scenes.double_talk, double_talk, kNearFrom, kNearTo);
  state.counters["dt_echo_left_dB"] = dt.erle_db;
  state.counters["dt_near_change_dB"] = dt.near_change_db;
  state.counters["after_dt_erle_1s_dB"] = fig(scenes.double_talk, double_talk, kNearTo, kNearTo + 1.0).erle_db;
  state.counters["after_dt_erle_2nd_s_dB"] = fig(scenes.double_talk, double_talk, kNearTo + 1.0, kNearTo + 2.0).erle_db;
  // The same second without the double talk before it: what the far end's speech there lets any recovery reach.
  state.counters["after_dt_window_far_only_erle_dB"] = fig(scenes.far_only, far_only, kNearTo, kNearTo + 1.0).erle_db;
  per_step_counter(state, 3 * scenes.far_only.mic.size());
}

// Our canceller's time per step on the far-end scene of the 60 ms room, apart
// for the steps that begin with the reset and its replay (every eighth).
void step_cost(benchmark::State& state, dnn::ModelSession* model) {
  const auto& s = room_scenes(kRoom60ms).far_only;
  auto c = model ? nkf_echo_canceller_with_session(*model) : nkf_echo_canceller_new();
  std::vector<float> out(kStep);
  std::vector<double> plain, reset;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kStep > s.mic.size()) at = 0;
    const bool resets = c.x_buffer.size() >= c.max_samples;
    const auto t0 = std::chrono::steady_clock::now();
    nkf_process(c, std::span(s.far).subspan(at, kStep), std::span(s.mic).subspan(at, kStep), out);
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    (resets ? reset : plain).push_back(seconds * 1e3);
    at += kStep;
  }
  if (plain.empty() || reset.empty()) return;
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The mean over a whole cycle of eight steps, one of them a reset step.
  state.counters["mean_ms"] = (7.0 * mean(plain) + mean(reset)) / 8.0;
  state.counters["plain_step_ms"] = mean(plain);
  state.counters["reset_step_ms"] = mean(reset);
  state.counters["plain_step_median_ms"] = median(plain);
  state.counters["reset_step_median_ms"] = median(reset);
}

[[maybe_unused]] const bool registered = [] {
  const std::pair<const char*, Canceller> cancellers[] = {{"ours", ours()},
                                                          {"speexdsp", speexdsp(false)},
                                                          {"speexdsp_with_residual_suppression", speexdsp(true)},
                                                          {"webrtc_high", webrtc_high()},
                                                          {"bound_true_near_power", bound_near_power(false)},
                                                          {"bound_local_near_power", bound_near_power(true)}};
  for (const Room& room : {kRoom30ms, kRoom60ms, kRoom120ms}) {
    for (const auto& [name, c] : cancellers) {
      benchmark::RegisterBenchmark(fmt::format("EchoCancellation/{}/{}", name, room.name).c_str(), echo_benchmark, c,
                                   room)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  const std::pair<const char*, dnn::ModelSession*> models[] = {{"ours", nullptr},
                                                               {"zero_gain_model", &zero_echo_session()}};
  for (const auto& [name, model] : models) {
    benchmark::RegisterBenchmark(fmt::format("EchoCancellation/{}/step_cost", name).c_str(), step_cost, model)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(800);
  }
  return true;
}();

}  // namespace
