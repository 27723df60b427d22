// The microphone recorder on the real path: RtAudio against a PulseAudio
// server of the test's own, whose default source is a pipe fed from a WAV file.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "audio_io/signal.hpp"
#include "platform/scene.hpp"
#include "record/microphone.hpp"
#include "support/log_capture.hpp"

extern char** environ;

using namespace tarvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class PulseServer {
 public:
  explicit PulseServer(fs::path dir) : dir_(std::move(dir)) {}
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
  }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  fs::path fifo() const { return dir_ / "source.fifo"; }

  // Empty on success, else why the server is not there.
  std::string start() {
    fs::create_directories(dir_ / "xdg");
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
        "--system=false", "-L", fmt::format("module-native-protocol-unix socket={} auth-anonymous=1", (dir_ / "native").string()),
        "-L", "module-null-sink sink_name=testsink", "-L",
        fmt::format("module-pipe-source source_name=testmic file={} format=s16le rate=48000 channels=1", fifo().string())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"XDG_RUNTIME_DIR=" + (dir_ / "xdg").string(), "HOME=" + dir_.string(),
                                      "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log = (dir_ / "pulseaudio.log").string();
    pid_ = fork();
    if (pid_ < 0) return fmt::format("pulseaudio could not be run: {}", std::strerror(errno));
    if (pid_ == 0) {
      // The server ends with the test process, even when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvpe("pulseaudio", argv.data(), envp.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return "pulseaudio exited at start-up; see " + log;
      }
      if (run(fmt::format("pactl -s {} set-default-source testmic", server())) == 0 && fs::exists(fifo())) return {};
      std::this_thread::sleep_for(50ms);
    }
    return "pulseaudio did not answer within 10 s; see " + log;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Feeds the pipe in real time: lead-in silence, the speech, then silence until told to stop.
class Feeder {
 public:
  Feeder(fs::path fifo, std::vector<std::int16_t> speech) : speech_(std::move(speech)) {
    // Non-blocking: once nobody records, the server stops reading the pipe.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void start_speech() { speech_on_ = true; }
  bool speech_done() const { return speech_done_; }

 private:
  void run() {
    const std::size_t block = 480;  // 10 ms at 48 kHz
    std::vector<std::int16_t> silence(block, 0);
    std::size_t pos = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::int16_t* data = silence.data();
      if (speech_on_ && pos < speech_.size()) {
        std::size_t n = std::min(block, speech_.size() - pos);
        std::copy_n(speech_.data() + pos, n, silence.begin());
        std::fill(silence.begin() + n, silence.end(), 0);
        pos += n;
        if (pos >= speech_.size()) speech_done_ = true;
      } else {
        std::fill(silence.begin(), silence.end(), 0);
      }
      if (::write(fd_, data, block * 2) < 0 && errno != EAGAIN) return;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::vector<std::int16_t> speech_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, speech_on_{false}, speech_done_{false};
};

double correlation_at(const std::vector<float>& a, const std::vector<float>& b, long lag) {
  // a[i + lag] against b[i]
  double sab = 0, saa = 0, sbb = 0, ma = 0, mb = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(a.size())) continue;
    ma += a[j];
    mb += b[i];
    ++n;
  }
  if (n == 0) return 0;
  ma /= n;
  mb /= n;
  for (std::size_t i = 0; i < b.size(); ++i) {
    long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(a.size())) continue;
    sab += (a[j] - ma) * (b[i] - mb);
    saa += (a[j] - ma) * (a[j] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

std::vector<float> decimate(const std::vector<float>& x, std::size_t k) {
  std::vector<float> out(x.size() / k);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float s = 0;
    for (std::size_t j = 0; j < k; ++j) s += x[i * k + j];
    out[i] = s / k;
  }
  return out;
}

// The best correlation of `reference` with `captured` over the lags in
// [lo, hi), searched on a 16-fold decimation, then refined at full rate.
double best_correlation(const std::vector<float>& captured, const std::vector<float>& reference, long lo, long hi,
                        long* lag_out = nullptr) {
  const std::size_t k = 16;
  auto ca = decimate(captured, k), re = decimate(reference, k);
  long best_lag = 0;
  double best = -2;
  for (long lag = lo / static_cast<long>(k); lag < hi / static_cast<long>(k); ++lag) {
    double c = correlation_at(ca, re, lag);
    if (c > best) best = c, best_lag = lag;
  }
  double fine = -2;
  long fine_lag = best_lag * static_cast<long>(k);
  for (long lag = best_lag * static_cast<long>(k) - 64; lag <= best_lag * static_cast<long>(k) + 64; ++lag) {
    const double c = correlation_at(captured, reference, lag);
    if (c > fine) fine = c, fine_lag = lag;
  }
  if (lag_out) *lag_out = fine_lag;
  return fine;
}

// How each half second of the speech that holds sound matches the capture
// near where the whole speech lies. Windows, not the whole: a loaded machine
// may drop or add a few milliseconds at the pipe, which shifts all that
// follows, while every stretch between such slips still matches closely.
std::vector<double> window_correlations(const std::vector<float>& captured, const std::vector<float>& reference,
                                        std::uint32_t rate) {
  long lag = 0;
  best_correlation(captured, reference, -static_cast<long>(reference.size()), static_cast<long>(captured.size()), &lag);
  const std::size_t window = rate / 2;
  const long slack = static_cast<long>(rate) / 4;
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= reference.size(); at += window) {
    std::vector<float> part(reference.begin() + static_cast<long>(at), reference.begin() + static_cast<long>(at + window));
    double energy = 0;
    for (float v : part) energy += double(v) * v;
    if (energy / window < 1e-4) continue;  // silence between words matches anything or nothing
    const long centre = lag + static_cast<long>(at);
    out.push_back(best_correlation(captured, part, centre - slack, centre + slack));
  }
  return out;
}

}  // namespace

TEST(MicrophonePulseAudio, CapturesTheVirtualSource) {
  fs::path dir = fs::temp_directory_path() / fmt::format("tarvex-pulse-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct RemoveAtEnd {
    fs::path p;
    ~RemoveAtEnd() { fs::remove_all(p); }
  } remove_at_end{dir};
  fs::path speech = dir / "speech.wav", speech48 = dir / "speech48.wav";
  ASSERT_EQ(run(fmt::format("espeak-ng -w {} \"The quick brown fox jumps over the lazy dog, twice and thrice.\"",
                            speech.string())),
            0);
  ASSERT_EQ(run(fmt::format("sox {} -r 48000 -c 1 -b 16 -e signed-integer {}", speech.string(), speech48.string())), 0);
  auto file = audio_io::load_wav(speech48);
  ASSERT_TRUE(file) << file.error().message();
  std::vector<std::int16_t> pcm(file->samples.size());
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(file->samples[i], -1.0f, 1.0f) * 32767.0f));

  {
    PulseServer pulse(dir);
    if (auto why = pulse.start(); !why.empty()) {
      GTEST_SKIP() << "PulseAudio cannot start here, so the real-device path is not tested: " << why;
    }
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    Feeder feed(pulse.fifo(), pcm);
    ASSERT_TRUE(feed.ok());
    platform::use_scene_for_testing(R"({"version": 1, "audio": {"backend": "rtaudio", "rtaudio_api": "pulse"}})");

    test_support::LogCapture logs;
    auto rec = microphone_recorder_new();
    ASSERT_TRUE(rec) << rec.error().message();
    std::vector<float> captured;
    std::uint32_t rate = 0;
    std::vector<std::string> errors;
    std::optional<std::uint64_t> next_index;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool started = false;
    std::chrono::steady_clock::time_point done_at{};
    while (std::chrono::steady_clock::now() < deadline) {
      ChunkRead r = (*rec)->read_chunk();
      if (auto* e = std::get_if<Error>(&r)) {
        ASSERT_NE(e->message(), "Microphone audio timeout");
        // A rejected chunk ends the source for a session, which builds a new
        // one; so does this test. A starved machine can stamp a late buffer
        // out of line (the stream's clock is re-anchored to the host's).
        errors.push_back(e->message());
        (*rec)->stop();
        rec = microphone_recorder_new();
        ASSERT_TRUE(rec) << rec.error().message();
        next_index.reset();
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<AudioChunk>(r));
      auto& c = std::get<AudioChunk>(r);
      if (next_index) {
        EXPECT_EQ(c.index, *next_index);
      }
      next_index = c.index + 1;
      rate = c.sample_rate;
      captured.insert(captured.end(), c.samples.begin(), c.samples.end());
      if (!started && captured.size() > rate / 2) {
        feed.start_speech();
        started = true;
      }
      if (feed.speech_done() && done_at == std::chrono::steady_clock::time_point{}) done_at = std::chrono::steady_clock::now();
      if (done_at != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() - done_at > 1500ms) break;
    }
    (*rec)->stop();
    rec->reset();
    unsetenv("PULSE_SERVER");
    EXPECT_LE(errors.size(), 2u) << "chunks rejected by the validator: " << ::testing::PrintToString(errors);
    ASSERT_TRUE(feed.speech_done());
    ASSERT_GT(rate, 0u);
    EXPECT_TRUE(logs.contains(fmt::format("Microphone config: SupportedStreamConfig {{ channels: 1, sample_rate: {}", rate)));

    auto reference = audio_io::load_wav(speech48, rate);
    ASSERT_TRUE(reference);
    auto corr = window_correlations(captured, reference->samples, rate);
    ASSERT_GE(corr.size(), 4u);
    std::size_t close = 0;
    for (double c : corr) close += c > 0.9;
    // Nearly every window: garbled audio (a wrong rate, channel or sample
    // format) matches none of them.
    EXPECT_GE(close * 5, corr.size() * 4) << ::testing::PrintToString(corr);
    RecordProperty("rejected", static_cast<int>(errors.size()));
    RecordProperty("correlation", fmt::format("{:.4f}", *std::min_element(corr.begin(), corr.end())));
  }
}
