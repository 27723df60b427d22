// The three models on one 128 ms step, and the noise model beside speexdsp,
// WebRTC audio processing and the trained GTCRN reference, on the same inputs.
// Each quality benchmark processes a whole 10 s scene per iteration and reports
// the quality figure and the time per 2048-sample step. (The echo canceller's
// scenes are in echo_bench.cpp.)
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <iterator>
#include <memory>

#include "dnn/aec/nkf.hpp"
#include "dnn/audio_fixtures.hpp"
#include "dnn/echo_scenes.hpp"
#include "dnn/ns/gtcrn.hpp"
#include "dnn/vad/silero.hpp"
#include "model_bench_support.hpp"
#include "support/deflate.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

using namespace tarvex::bench;

constexpr double kSeconds = 10.0;

// ---------- noise suppression ----------

struct NoiseScene {
  std::vector<float> clean, noisy;
};

const NoiseScene& noise_scene(const std::string& kind) {
  static std::map<std::string, NoiseScene> scenes;
  auto it = scenes.find(kind);
  if (it != scenes.end()) return it->second;
  NoiseScene s;
  s.clean = speech_passage(kSeconds);
  auto noise = kind == "white" ? white_noise(s.clean.size(), 11) : babble(s.clean.size(), 12);
  s.noisy = mix_at_snr(s.clean, noise, 5.0);
  return scenes.emplace(kind, std::move(s)).first->second;
}

// A processor of whole signals, cut into its own frames; `latency` is how many
// samples late its output comes (-1: find it by correlation with the clean input).
struct Suppressor {
  long latency;
  std::function<std::vector<float>(const std::vector<float>&)> run;
};

std::vector<std::uint8_t> deflate_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  if (data.empty()) return {};
  return testkit::deflate_raw(data, 6);
}

dnn::ModelSession* anchor_session() {
  static std::unique_ptr<dnn::ModelSession> session = [] {
    const char* env = std::getenv("TARVEX_ANCHOR_DIR");
    const std::filesystem::path dir = env ? env : TARVEX_ANCHOR_DIR;
    static std::vector<std::uint8_t> bytes = deflate_file(dir / "gtcrn_simple.onnx");
    if (bytes.empty()) return std::unique_ptr<dnn::ModelSession>();
    return std::make_unique<dnn::ModelSession>("GTCRN reference", bytes);
  }();
  return session.get();
}

std::vector<float> run_denoiser(GtcrnDenoiser d, const std::vector<float>& x) {
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t at = 0; at < whole_steps(x.size()); at += kStep) {
    gtcrn_process(d, std::span(x).subspan(at, kStep), std::span(out).subspan(at, kStep));
  }
  return out;
}

Suppressor ours_noise() {
  return {512, [](const std::vector<float>& x) { return run_denoiser(*gtcrn_denoiser_new(), x); }};
}

Suppressor anchor_noise() {
  return {512, [](const std::vector<float>& x) {
            return run_denoiser(*gtcrn_denoiser_with_session(*anchor_session()), x);
          }};
}

Suppressor speex_noise() {
  return {-1, [](const std::vector<float>& x) {
            constexpr int frame = 256;
            SpeexPreprocessState* st = speex_preprocess_state_init(frame, kRate);
            int on = 1, suppress = -25;
            speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
            std::vector<float> out(x.size(), 0.0f);
            std::int16_t buf[frame];
            for (std::size_t at = 0; at + frame <= x.size(); at += frame) {
              for (int i = 0; i < frame; ++i) buf[i] = to_i16(x[at + i]);
              speex_preprocess_run(st, buf);
              for (int i = 0; i < frame; ++i) out[at + i] = buf[i] / 32767.0f;
            }
            speex_preprocess_state_destroy(st);
            return out;
          }};
}

Suppressor webrtc_noise() {
  return {-1, [](const std::vector<float>& x) {
            std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
            apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
            apm->noise_suppression()->Enable(true);
            constexpr std::size_t frame = 160;
            std::vector<float> out(x.size(), 0.0f);
            float buf[frame];
            for (std::size_t at = 0; at + frame <= x.size(); at += frame) {
              std::copy_n(x.begin() + static_cast<long>(at), frame, buf);
              const float* src[] = {buf};
              float* dst[] = {buf};
              apm->ProcessStream(src, frame, kRate, webrtc::AudioProcessing::kMono, kRate,
                                 webrtc::AudioProcessing::kMono, dst);
              std::copy_n(buf, frame, out.begin() + static_cast<long>(at));
            }
            return out;
          }};
}

// The lag (0 to 1024) at which `out` matches `clean` best.
long best_lag(const std::vector<float>& clean, const std::vector<float>& out) {
  long best = 0;
  double best_c = -1e300;
  for (long lag = 0; lag <= 1024; ++lag) {
    double c = 0.0;
    for (std::size_t i = static_cast<std::size_t>(lag); i < out.size(); i += 3) c += out[i] * clean[i - lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

void noise_benchmark(benchmark::State& state, Suppressor s, std::string kind) {
  const auto& scene = noise_scene(kind);
  std::vector<float> out;
  for (auto _ : state) {
    out = s.run(scene.noisy);
    benchmark::DoNotOptimize(out.data());
  }
  const long lag = s.latency >= 0 ? s.latency : best_lag(scene.clean, out);
  const auto reference = delayed(scene.clean, static_cast<std::size_t>(lag));
  const auto usable = whole_steps(out.size());
  std::vector<float> processed(out.begin(), out.begin() + static_cast<long>(usable));
  const double before = segmental_snr(reference, delayed(scene.noisy, static_cast<std::size_t>(lag)));
  const double after = segmental_snr(reference, processed);
  state.counters["segsnr_in_dB"] = before;
  state.counters["segsnr_out_dB"] = after;
  state.counters["segsnr_gain_dB"] = after - before;
  state.counters["latency"] = static_cast<double>(lag);
  per_step_counter(state, scene.noisy.size());
}

// ---------- all three models, one syncer step ----------

// What one step of the syncer runs while echo cancellation and both noise
// suppressors are on: eight echo frames, four voice frames of three rows (the
// two tracks and the cleaned microphone), and sixteen noise frames.
void all_models_step(benchmark::State& state) {
  static const EchoScene scene = make_echo_scene({});
  auto track_vad = silero_vad_new(2);
  auto cleaned_vad = silero_vad_new(1);
  auto mic_ns = gtcrn_denoiser_new();
  auto sys_ns = gtcrn_denoiser_new();
  auto aec = nkf_echo_canceller_new();
  std::vector<float> rows(2 * kStep), cleaned(kStep), mic_out(kStep), sys_out(kStep);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + kStep > scene.mic.size()) at = 0;
    const auto mic = std::span(scene.mic).subspan(at, kStep);
    const auto sys = std::span(scene.far).subspan(at, kStep);
    std::copy(mic.begin(), mic.end(), rows.begin());
    std::copy(sys.begin(), sys.end(), rows.begin() + kStep);
    nkf_process(aec, sys, mic, cleaned);
    benchmark::DoNotOptimize(silero_vad_infer_pair(*track_vad, rows, 2, *cleaned_vad, cleaned, 1));
    gtcrn_process(*sys_ns, sys, sys_out);
    gtcrn_process(*mic_ns, cleaned, mic_out);
    at += kStep;
  }
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("AllModels/one_128ms_step", all_models_step)->Unit(benchmark::kMillisecond);
  const std::pair<const char*, Suppressor (*)()> suppressors[] = {
      {"ours", ours_noise}, {"gtcrn_reference", anchor_noise}, {"speexdsp", speex_noise}, {"webrtc", webrtc_noise}};
  for (const char* kind : {"white", "babble"}) {
    for (const auto& [name, make] : suppressors) {
      if (make == anchor_noise && anchor_session() == nullptr) continue;
      benchmark::RegisterBenchmark(fmt::format("NoiseSuppression/{}/{}_5dB", name, kind).c_str(), noise_benchmark,
                                   make(), std::string(kind))
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
