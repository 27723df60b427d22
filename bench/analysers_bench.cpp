// One 128 ms step (2048 samples at 16 kHz) of each analyser, with the
// syncer's settings.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "spectrum.hpp"
#include "sync/echo.hpp"
#include "sync/gcc.hpp"
#include "sync/snr.hpp"

namespace {

constexpr std::size_t kBlock = 2048;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> v(n);
  for (auto& s : v) s = dist(gen);
  return v;
}

// The step with an analysis over full 32768-sample histories: the worst step.
void BM_GccPhatDelay32768(benchmark::State& state) {
  const auto sig = noise(32768, 1);
  const auto ref = noise(32768, 2);
  for (auto _ : state) {
    auto r = tarvex::gcc_phat_delay(sig, ref);
    benchmark::DoNotOptimize(r.tau);
    bool echo = tarvex::assess_echo_correlation(r.tau, r.correlation);
    benchmark::DoNotOptimize(echo);
  }
}
BENCHMARK(BM_GccPhatDelay32768)->Unit(benchmark::kMicrosecond);

// Average step of a detector with full histories (an analysis every fourth step).
void BM_EchoDetectorStep(benchmark::State& state) {
  const auto mic = noise(kBlock * 16, 3);
  const auto sys = noise(kBlock * 16, 4);
  tarvex::EchoDetector det;
  std::size_t step = 0;
  for (auto _ : state) {
    const std::size_t off = (step++ % 16) * kBlock;
    auto r = det.check_echo_delay(std::span<const float>(mic.data() + off, kBlock),
                                  std::span<const float>(sys.data() + off, kBlock));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EchoDetectorStep)->Unit(benchmark::kMicrosecond);

void BM_SnrEstimateStep(benchmark::State& state) {
  auto est = tarvex::snr_estimator_new(4096, 2048, 0.99f);
  const auto block = noise(kBlock, 5);
  float p = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvex::snr_estimate(*est, block, p));
    p = p == 0.0f ? 1.0f : 0.0f;
  }
}
BENCHMARK(BM_SnrEstimateStep)->Unit(benchmark::kMicrosecond);

void BM_SpectrumComputeStep(benchmark::State& state) {
  auto analyzer = tarvex::spectrum_analyzer_new({2048, 8, 16000, 0.256f});
  const auto block = noise(kBlock, 6);
  for (auto _ : state) {
    auto r = tarvex::spectrum_compute(analyzer, block);
    benchmark::DoNotOptimize(r.level_db);
  }
}
BENCHMARK(BM_SpectrumComputeStep)->Unit(benchmark::kMicrosecond);

}  // namespace
