// One meeting analysis of each analyzed application on a window whose
// accessibility tree is a diamond 40 levels deep (2^40 paths): the walk's
// visit limit ends it with its error.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "meeting_analyzer/analyzer.hpp"
#include "meeting_analyzer/diamond_scene.hpp"

namespace {

void BM_AnalysisOfADiamondTree(benchmark::State& state) {
  const auto meeting = tarvex::testkit::diamond_meetings().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(meeting.name);
  const auto scene = tarvex::testkit::diamond_scene(meeting);
  scene.activate();
  for (auto _ : state) {
    auto result = tarvex::analyze_meeting();
    if (result) throw std::runtime_error("the analysis of " + meeting.name + " did not end with the walk's error");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AnalysisOfADiamondTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
