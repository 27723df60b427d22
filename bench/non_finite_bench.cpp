// The non-finite check of one capture buffer (480 samples, 10 ms at 48 kHz)
// and of one 2048-sample block, as the capture callbacks and readers run it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "record/non_finite.hpp"

namespace {

void BM_ZeroNonFinite(benchmark::State& state) {
  std::vector<float> block(static_cast<std::size_t>(state.range(0)));
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (auto& s : block) s = dist(gen);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvex::zero_non_finite(block));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZeroNonFinite)->Arg(480)->Arg(2048);

}  // namespace
