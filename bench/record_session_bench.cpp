// A long recording through the real session, as fast as the session takes
// the audio: speech on both tracks, a checkpoint folder and an .m4a output.
// Reports the peak resident memory after 1, 10 and 60 minutes of audio (it
// must not grow with the recording's length) and the CPU seconds per minute of
// audio of the session thread (the syncer and chunk processing) and of the
// audio worker (the writers).
//
// TARVEX_BENCH_RECORDING_MINUTES shortens the run (default 60).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "meeting_analyzer/monitor.hpp"
#include "platform/scene.hpp"
#include "rpc/record_session.hpp"
#include "rpc/sessions.hpp"
#include "runtime.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"
#include "thread.hpp"

namespace {

using namespace tarvex;

constexpr const char* kSessionThread = "bench-session";
constexpr double kChunkSeconds = 0.128;

// kB from a "Key:   123 kB" line of /proc/self/status.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// Every thread of the process: id -> name.
std::map<int, std::string> threads() {
  std::map<int, std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out[std::atoi(e->d_name)] = read_line(std::string("/proc/self/task/") + e->d_name + "/comm");
  }
  closedir(d);
  return out;
}

// User and system CPU seconds of one thread.
double thread_cpu_s(int tid) {
  const std::string stat = read_line(fmt::format("/proc/self/task/{}/stat", tid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


void BM_RecordingSessionUnpaced(benchmark::State& state) {
  const char* env = std::getenv("TARVEX_BENCH_RECORDING_MINUTES");
  const int minutes = env ? std::max(1, std::atoi(env)) : 60;
  if (!init_app_runtime()) {
    state.SkipWithError("no runtime");
    return;
  }
  ::setenv("TARVEX_RECORDER_TCC_PATH", TARVEX_TCC_LIBRARY, 1);
  testkit::TempDir dir;
  platform::use_scene_for_testing(fmt::format(
      R"({{"version": 1, "audio": {{"pacing": "unpaced", "devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000,
                         "buffer_frames": 480}}}}}})",
      testkit::speech_wav_source(dir.file("mic.wav"), 30, 0, 9600), testkit::speech_wav_source(dir.file("sys.wav"), 30, 2, 9600)));

  for (auto _ : state) {
    // The peak so far belongs to the benchmarks before this one.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The meeting monitor is unnamed too and starts with the first state event.
    ensure_meeting_monitor_started();
    const auto before = threads();

    Start start;
    start.session_id = "bench";
    start.user_id = "u";
    start.device_id = "d";
    start.num_bands = 16;
    start.checkpoint = dir.file("checkpoint");
    start.audio_output = dir.file("recording.m4a");
    auto [events_tx, events_rx] = channel<std::string>();
    auto [commands_tx, commands_rx] = channel<SessionCommand>();
    SharedState shared(events_tx);
    auto session = spawn_thread(kSessionThread, [start, events_tx, shared, rx = std::move(commands_rx)]() mutable {
      return recording_session_run(std::move(start), std::move(events_tx), std::move(shared), std::move(rx));
    });
    if (!session) {
      state.SkipWithError("no session thread");
      return;
    }
    events_tx.reset();

    const std::set<int> marks = {1, 10, 60};
    std::uint64_t chunks = 0;
    int session_tid = 0;
    std::set<int> worker_tids;
    const auto t0 = std::chrono::steady_clock::now();
    while (chunks * kChunkSeconds < minutes * 60.0) {
      auto [status, text] = events_rx.recv_timeout(std::chrono::seconds(30));
      if (status != RecvStatus::Value) {
        state.SkipWithError("the session stopped delivering chunks");
        break;
      }
      if (text->rfind("{\"sync_chunk\":", 0) != 0) continue;
      ++chunks;
      const double audio_s = chunks * kChunkSeconds;
      const int minute = static_cast<int>(audio_s / 60.0);
      if (audio_s - minute * 60.0 >= kChunkSeconds || !marks.contains(minute)) continue;
      if (session_tid == 0) {
        // Threads the session starts inherit its name. The session is the first
        // of them; the audio worker is the busiest of the others (the white
        // noise and the short-lived helpers barely run).
        for (const auto& [tid, name] : threads())
          if (!before.contains(tid) && name == kSessionThread) worker_tids.insert(tid);
        if (!worker_tids.empty()) {
          session_tid = *worker_tids.begin();
          worker_tids.erase(worker_tids.begin());
        }
      }
      state.counters[fmt::format("peak_rss_mb_{}min", minute)] = status_mb("VmHWM");
      state.counters[fmt::format("rss_mb_{}min", minute)] = status_mb("VmRSS");
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double audio_min = chunks * kChunkSeconds / 60.0;
    double worker_cpu = 0;
    for (int tid : worker_tids) worker_cpu = std::max(worker_cpu, thread_cpu_s(tid));
    state.counters["audio_minutes"] = audio_min;
    state.counters["audio_s_per_wall_s"] = audio_min * 60.0 / wall_s;
    state.counters["syncer_cpu_s_per_audio_min"] = thread_cpu_s(session_tid) / audio_min;
    state.counters["audio_worker_cpu_s_per_audio_min"] = worker_cpu / audio_min;
    if (worker_tids.empty()) state.SkipWithError("the audio worker thread was not found");

    (void)commands_tx.send(SessionCommand::stop());
    auto result = session->join();
    if (!result || !*result) state.SkipWithError("the session failed");
    while (events_rx.try_recv().first == RecvStatus::Value) {
    }
    const auto flac = testkit::run_command("metaflac --show-total-samples " + testkit::shell_quote(dir.file("checkpoint/audio.flac")));
    state.counters["checkpoint_audio_minutes"] = std::strtod(flac.output.c_str(), nullptr) / 16000.0 / 60.0;
  }
}

BENCHMARK(BM_RecordingSessionUnpaced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
