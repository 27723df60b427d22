// 48 kHz (and 44.1 kHz) to 16 kHz, 128 ms of audio per iteration, beside
// libsoxr's very-high-quality and libsamplerate's best sinc converter on the
// same input. items_per_second counts input samples; x_realtime is seconds of
// audio converted per second.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "sync/resampler.hpp"

namespace {

constexpr double kOutRate = 16000.0;
constexpr std::size_t kOutBlock = 2048;

double input_rate(const benchmark::State& state) { return static_cast<double>(state.range(0)); }
// The input frames of one 128 ms step.
std::size_t input_block(const benchmark::State& state) {
  return static_cast<std::size_t>(input_rate(state) * 0.128 + 0.5);
}

const std::vector<float>& input_signal() {
  static const std::vector<float> x = [] {
    std::vector<float> v(48000 * 10);
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& s : v) s = dist(gen);
    return v;
  }();
  return x;
}

// Consecutive slices of the input, wrapping round at its end.
class Feed {
 public:
  const float* next(std::size_t n) {
    const auto& x = input_signal();
    if (pos_ + n > x.size()) pos_ = 0;
    const float* p = x.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::size_t pos_ = 0;
};

void report(benchmark::State& state, std::int64_t input_samples) {
  state.SetItemsProcessed(input_samples);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(input_samples) / input_rate(state), benchmark::Counter::kIsRate);
}

void BM_BlockResampler(benchmark::State& state) {
  auto r = tarvex::BlockResampler::create(tarvex::fixed_output_settings(kOutRate / input_rate(state), kOutBlock));
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  std::vector<float> out(r->max_output_frames());
  Feed feed;
  std::int64_t consumed = 0;
  for (auto _ : state) {
    const std::size_t n = r->frames_needed();
    const std::span<const float> in[1] = {std::span<const float>(feed.next(n), n)};
    const std::span<float> outs[1] = {out};
    auto done = r->resample_chunk_into(in, outs);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out.data());
    consumed += static_cast<std::int64_t>(n);
  }
  report(state, consumed);
}
BENCHMARK(BM_BlockResampler)->Arg(48000)->Arg(44100);

void BM_SoxrVeryHighQuality(benchmark::State& state) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_t soxr = soxr_create(input_rate(state), kOutRate, 1, &err, &io, &q, nullptr);
  if (err != nullptr) {
    state.SkipWithError(err);
    return;
  }
  const std::size_t block = input_block(state);
  std::vector<float> out(kOutBlock + 64);
  Feed feed;
  std::int64_t consumed = 0;
  for (auto _ : state) {
    std::size_t idone = 0, odone = 0;
    soxr_process(soxr, feed.next(block), block, &idone, out.data(), out.size(), &odone);
    benchmark::DoNotOptimize(out.data());
    consumed += static_cast<std::int64_t>(idone);
  }
  soxr_delete(soxr);
  report(state, consumed);
}
BENCHMARK(BM_SoxrVeryHighQuality)->Arg(48000)->Arg(44100);

void BM_SamplerateBestSinc(benchmark::State& state) {
  int err = 0;
  SRC_STATE* src = src_new(SRC_SINC_BEST_QUALITY, 1, &err);
  if (src == nullptr) {
    state.SkipWithError(src_strerror(err));
    return;
  }
  const std::size_t block = input_block(state);
  std::vector<float> out(kOutBlock + 64);
  Feed feed;
  std::int64_t consumed = 0;
  for (auto _ : state) {
    const float* in = feed.next(block);
    long left = static_cast<long>(block);
    while (left > 0) {
      SRC_DATA d{};
      d.data_in = in;
      d.input_frames = left;
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      d.src_ratio = kOutRate / input_rate(state);
      if (src_process(src, &d) != 0) {
        state.SkipWithError("src_process failed");
        break;
      }
      in += d.input_frames_used;
      left -= d.input_frames_used;
      benchmark::DoNotOptimize(out.data());
    }
    consumed += static_cast<std::int64_t>(block);
  }
  src_delete(src);
  report(state, consumed);
}
BENCHMARK(BM_SamplerateBestSinc)->Arg(48000)->Arg(44100);

}  // namespace
