// Cost of the audio worker per 128 ms message (2048 samples per track) with a
// checkpoint FLAC and each output format, of the writers alone, and of the
// flac and ffmpeg command-line encoders on the same audio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "channel.hpp"
#include "codec/flac.hpp"
#include "codec/sink.hpp"
#include "codec/worker.hpp"
#include "codec/writer.hpp"

using namespace tarvex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStep = 2048;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kMessages = kSeconds * 16000 / kStep;  // 468 steps of 128 ms

std::vector<std::int16_t> read_s16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(b.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[2 * i]) | (static_cast<std::uint8_t>(b[2 * i + 1]) << 8));
  return out;
}

void write_s16(const std::string& path, const std::vector<std::int16_t>& s) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (auto v : s) {
    auto u = static_cast<std::uint16_t>(v);
    char b[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    out.write(b, 2);
  }
}

// Speech from espeak-ng at 16 kHz, looped to kSeconds, under a faint noise
// floor as a microphone has; synthetic voiced sound when espeak-ng fails.
std::vector<std::int16_t> speech_track(const fs::path& dir, const char* voice, const char* text, unsigned seed) {
  std::string wav = (dir / fmt::format("speech-{}.wav", seed)).string();
  std::string raw = (dir / fmt::format("speech-{}.raw", seed)).string();
  std::string cmd = fmt::format(
      "espeak-ng -v {} -s 165 -w '{}' '{}' >/dev/null 2>&1 && sox '{}' -r 16000 -c 1 -b 16 -e signed -L -t raw '{}' "
      ">/dev/null 2>&1",
      voice, wav, text, wav, raw);
  std::vector<std::int16_t> base;
  if (std::system(cmd.c_str()) == 0) base = read_s16(raw);
  if (base.size() < 16000) {
    base.assign(16000 * 4, 0);
    for (std::size_t i = 0; i < base.size(); ++i) {
      double t = double(i) / 16000, env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
      double v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
      base[i] = static_cast<std::int16_t>(5000 * env * v);
    }
  }
  std::mt19937 rng(seed);
  std::normal_distribution<double> floor(0.0, 30.0);
  std::vector<std::int16_t> out(kSeconds * 16000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(base[i % base.size()] + std::lround(floor(rng)), -32768l, 32767l));
  return out;
}

struct Audio {
  fs::path dir;
  std::vector<std::int16_t> mic, sys;  // raw tracks
  std::vector<std::int16_t> mic_processed, sys_processed;
  std::vector<std::int16_t> mix;  // what the worker writes to the output file
  std::string mix_raw, stereo_raw;
};

// Removes the benchmark's scratch folder at exit.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const Audio& audio() {
  static const Audio a = [] {
    Audio a;
    std::string tmpl = (fs::temp_directory_path() / "tarvex-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    a.dir = tmpl;
    static ScratchDir scratch{a.dir};
    a.mic = speech_track(a.dir, "en-us",
                         "The quarterly numbers look better than we expected. Marketing spent less, and the new "
                         "region is finally paying for itself. Can we go over the hiring plan next?",
                         1);
    a.sys = speech_track(a.dir, "en-gb",
                         "Sure. We have three open positions, two in engineering and one in support. I would like "
                         "to close the support role first, because the queue keeps growing every week.",
                         2);
    a.mic_processed.resize(a.mic.size());
    a.sys_processed.resize(a.sys.size());
    for (std::size_t i = 0; i < a.mic.size(); ++i) {
      a.mic_processed[i] = static_cast<std::int16_t>(a.mic[i] * 0.8);
      a.sys_processed[i] = static_cast<std::int16_t>(a.sys[i] * 0.8);
    }
    mix_tracks(a.mic_processed, a.sys_processed, a.mix);
    std::vector<std::int16_t> stereo;
    interleave_tracks(a.mic, a.sys, stereo);
    a.mix_raw = (a.dir / "mix.raw").string();
    a.stereo_raw = (a.dir / "stereo.raw").string();
    write_s16(a.mix_raw, a.mix);
    write_s16(a.stereo_raw, stereo);
    return a;
  }();
  return a;
}

AudioWorkerMessage message_at(const Audio& a, std::size_t i) {
  auto slice = [&](const std::vector<std::int16_t>& v) {
    return std::vector<std::int16_t>(v.begin() + i * kStep, v.begin() + (i + 1) * kStep);
  };
  return {slice(a.mic_processed), slice(a.sys_processed), slice(a.mic), slice(a.sys)};
}

void per_message_counters(benchmark::State& state, std::uintmax_t bytes) {
  double messages = double(kMessages) * double(state.iterations());
  state.counters["per_message"] = benchmark::Counter(messages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
  if (bytes) state.counters["bytes"] = double(bytes);
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  auto s = fs::file_size(path, ec);
  return ec ? 0 : s;
}

// The whole worker on the calling thread: 60 s of messages queued, channel
// closed, run to the final release of both files.
void BM_AudioWorker(benchmark::State& state, const char* output_name) {
  const Audio& a = audio();
  std::optional<std::string> output;
  if (*output_name) output = (a.dir / output_name).string();
  std::string checkpoint = (a.dir / "audio.flac").string();
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = channel<AudioWorkerMessage>();
    for (std::size_t i = 0; i < kMessages; ++i) (void)tx.send(message_at(a, i));
    tx.reset();
    state.ResumeTiming();
    audio_worker_run(std::move(rx), output, checkpoint);
  }
  per_message_counters(state, output ? size_of(*output) : 0);
  state.counters["checkpoint_bytes"] = double(size_of(checkpoint));
}
BENCHMARK_CAPTURE(BM_AudioWorker, no_output, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AudioWorker, wav, "out.wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AudioWorker, flac, "out.flac")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AudioWorker, aac, "out.aac")->Unit(benchmark::kMillisecond)->UseRealTime();

// One writer over the same 60 s, fed 2048 samples at a time.
void BM_Writer(benchmark::State& state, const char* name) {
  const Audio& a = audio();
  std::string path = (a.dir / name).string();
  bool stereo = std::string(name) == "stereo.flac";
  std::vector<std::int16_t> frames;
  if (stereo) interleave_tracks(a.mic, a.sys, frames);
  for (auto _ : state) {
    if (stereo) {
      auto w = FlacWriter::create(std::move(*open_output_sink(path)), 2);
      for (std::size_t i = 0; i < kMessages; ++i)
        (void)(*w)->write_frames(std::span(frames).subspan(i * 2 * kStep, 2 * kStep));
    } else {
      auto w = create_audio_writer(path);
      for (std::size_t i = 0; i < kMessages; ++i) (void)(*w)->write_samples(std::span(a.mix).subspan(i * kStep, kStep));
    }
  }
  per_message_counters(state, size_of(path));
}
BENCHMARK_CAPTURE(BM_Writer, wav, "mono.wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Writer, flac_mono, "mono.flac")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Writer, flac_stereo, "stereo.flac")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Writer, aac, "mono.aac")->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference encoders on the same raw audio (process start included).
void BM_Cli(benchmark::State& state, const char* which) {
  const Audio& a = audio();
  std::string w(which), out, cmd;
  if (w == "flac_mono" || w == "flac_stereo") {
    bool st = w == "flac_stereo";
    out = (a.dir / (st ? "cli-stereo.flac" : "cli-mono.flac")).string();
    cmd = fmt::format(
        "flac --silent --force --force-raw-format --endian=little --sign=signed --channels={} --bps=16 "
        "--sample-rate=16000 --blocksize=4096 -o '{}' '{}'",
        st ? 2 : 1, out, st ? a.stereo_raw : a.mix_raw);
  } else {
    out = (a.dir / "cli.aac").string();
    cmd = fmt::format("ffmpeg -nostdin -v error -y -f s16le -ar 16000 -ac 1 -i '{}' -c:a aac -b:a 32k -f adts '{}'",
                      a.mix_raw, out);
  }
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("reference encoder failed");
      break;
    }
  }
  per_message_counters(state, size_of(out));
}
BENCHMARK_CAPTURE(BM_Cli, flac_mono, "flac_mono")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Cli, flac_stereo, "flac_stereo")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Cli, ffmpeg_aac, "ffmpeg_aac")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
