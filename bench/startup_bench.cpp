// The recorder's start-up as the host sees it: from exec to the "RPC server
// ready" line on stderr, ten runs (median and the rest as aggregates), with
// the shared libraries it has mapped and its resident memory after a second
// of idling. TARVEX_BENCH_RECORDER names another recorder binary to measure,
// e.g. one built from an earlier commit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

const char* recorder_binary() {
  const char* other = std::getenv("TARVEX_BENCH_RECORDER");
  return other && *other ? other : TARVEX_RECORDER_BIN;
}

struct Started {
  pid_t pid = -1;
  int in = -1, err = -1;
  double seconds = 0;  // exec to the ready line
  bool ready = false;
};

Started start_recorder() {
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  const auto t0 = std::chrono::steady_clock::now();
  Started s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(in[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err[1], 2);
    setenv("TARVEX_RECORDER_CHANNEL_KEY", std::string(64, 'a').c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    execl(recorder_binary(), recorder_binary(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  s.in = in[1];
  s.err = err[0];
  std::string text;
  char buf[4096];
  while (text.find("RPC server ready") == std::string::npos) {
    pollfd p{s.err, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(s.err, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  s.ready = text.find("RPC server ready") != std::string::npos;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

void stop_recorder(Started& s) {
  close(s.in);  // the end of input ends the recorder
  char buf[4096];
  while (read(s.err, buf, sizeof buf) > 0) {
  }
  close(s.err);
  int status = 0;
  waitpid(s.pid, &status, 0);
}

std::size_t mapped_libraries(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) files.insert(line.substr(slash));
  }
  return files.size();
}

double resident_mb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_RecorderExecToReady(benchmark::State& state) {
  for (auto _ : state) {
    Started s = start_recorder();
    if (!s.ready) {
      state.SkipWithError(fmt::format("{} gave no ready line", recorder_binary()).c_str());
      stop_recorder(s);
      break;
    }
    state.SetIterationTime(s.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["libraries"] = static_cast<double>(mapped_libraries(s.pid));
    state.counters["idle_rss_mb"] = resident_mb(s.pid);
    stop_recorder(s);
  }
}

}  // namespace

BENCHMARK(BM_RecorderExecToReady)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
