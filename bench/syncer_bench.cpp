// One syncer step as a live recording runs it: two 48 kHz tracks, voice
// activity on both, echo cancellation, both noise suppressors and both spectra
// on; and the step (every fourth) that also runs the echo detector's analysis.
// The step must stay far inside its 128 ms. Before them the analysis alone
// (GCC-PHAT and its assessment) on the delay cases the tests check, with the
// delay and the verdict it gives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "sync/echo_delay_cases.hpp"
#include "sync/gcc.hpp"
#include "sync/syncer.hpp"
#include "sync/syncer_support.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::testing;

void BM_EchoDelayAnalysis(benchmark::State& state) {
  const EchoDelayCase& c = echo_delay_cases().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(c.name);
  // As the echo detector runs it: the buffers of one analysis serve the next.
  GccScratch scratch;
  GccResult gcc;
  bool echo = false;
  for (auto _ : state) {
    gcc_phat_delay(c.mic, c.sys, scratch, gcc);
    echo = assess_echo_correlation(gcc.tau, gcc.correlation);
    benchmark::DoNotOptimize(echo);
  }
  state.counters["tau_ms"] = gcc.tau * 1e3;
  state.counters["echo"] = echo ? 1 : 0;
}

// Noisy speech on the system track (both figures stay low, so both suppressors
// stay on) and the same on the microphone with a little noise of its own (an
// echo at lag 0, so cancellation is on and no realignment happens).
AudioTrackSyncer live_syncer() {
  const auto sys = with_noise(speech_passage_at(48000, 20.0), 0.0, 1);
  const auto mic = with_noise(sys, -30.0, 2);
  VectorSource m, s;
  m.samples = mic;
  s.samples = sys;
  m.loop = s.loop = true;
  auto syncer = audio_track_syncer_new(std::make_unique<VectorRecorder>(m), std::make_unique<VectorRecorder>(s), 16,
                                       true);
  if (!syncer) {
    std::fprintf(stderr, "syncer: %s\n", syncer.error().message().c_str());
    std::abort();
  }
  // Loads the models and passes the first echo analysis.
  for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(syncer_next_chunk(*syncer));
  if (!syncer->echo_cancellation() || !syncer->mic_noise_suppression() || !syncer->sys_noise_suppression()) {
    std::fprintf(stderr, "syncer: not every processor is on after the warm-up\n");
    std::abort();
  }
  return std::move(*syncer);
}

// Whether the coming step will run the echo analysis (every 8000 new samples).
bool analyses_next(const AudioTrackSyncer& s) {
  return s.echo_detector().samples_since_check() + SYNC_BLOCK_FRAMES >= EchoDetector::kCheckInterval;
}

// Times only the steps of the wanted kind; the others run untimed in between.
void run_steps(benchmark::State& state, bool with_analysis) {
  AudioTrackSyncer syncer = live_syncer();
  std::vector<double> ms;
  for (auto _ : state) {
    while (analyses_next(syncer) != with_analysis) benchmark::DoNotOptimize(syncer_next_chunk(syncer));
    const auto t0 = std::chrono::steady_clock::now();
    auto chunk = syncer_next_chunk(syncer);
    const auto t1 = std::chrono::steady_clock::now();
    if (!chunk) state.SkipWithError("no chunk");
    benchmark::DoNotOptimize(chunk);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  if (ms.empty()) return;
  double sum = 0.0;
  for (double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_SyncerStep(benchmark::State& state) { run_steps(state, false); }
void BM_SyncerStepWithEchoAnalysis(benchmark::State& state) { run_steps(state, true); }

BENCHMARK(BM_EchoDelayAnalysis)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncerStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_SyncerStepWithEchoAnalysis)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
