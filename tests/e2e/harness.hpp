#pragma once
// Runs the real tarvex-recorder binary as the host would: sealed lines in,
// sealed events out, stderr collected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os_io.hpp"
#include "rpc/sealed.hpp"

extern char** environ;

namespace tarvex::test {

inline const std::string kTestKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct RecorderOptions {
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's environment
  std::vector<std::string> unset{};          // removed from the environment
  std::string cwd{};
  bool close_stdin_at_start = false;
  bool close_stdout_read_end = false;
  bool leave_stderr_unread = false;  // until read_stderr_again()
  int stderr_pipe_size = 0;          // bytes the stderr pipe holds (0: the system's default)
};

class RecorderProcess {
 public:
  using Options = RecorderOptions;

  explicit RecorderProcess(Options opt = {}) : key_(derive_channel_key_from(kTestKey)) {
    const auto service_settings = service_settings_in_environment();
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    if (opt.stderr_pipe_size > 0 && fcntl(err[1], F_SETPIPE_SZ, opt.stderr_pipe_size) < 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (opt.close_stdin_at_start) close(0);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
      setenv("TARVEX_RECORDER_CHANNEL_KEY", kTestKey.c_str(), 1);
      setenv("NO_COLOR", "1", 1);
      for (const auto& u : service_settings) unsetenv(u.c_str());
      for (const auto& u : opt.unset) unsetenv(u.c_str());
      for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
      execl(TARVEX_RECORDER_BIN, TARVEX_RECORDER_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (opt.close_stdin_at_start) close_stdin();
    if (opt.close_stdout_read_end) {
      close(stdout_);
      stdout_ = -1;
    }
    reading_stderr_ = !opt.leave_stderr_unread;
    pump_ = std::thread([this] { pump(); });
  }

  // The speech service's settings, TLS anchors and proxies of the test's own
  // environment: a test names the ones it wants.
  static std::vector<std::string> service_settings_in_environment() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string name(*e, std::strcspn(*e, "="));
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name.starts_with("TARVEX_VOICE_") || name.starts_with("JWT_") || name.starts_with("SSL_CERT_") ||
          lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" || lower == "grpc_proxy" ||
          lower == "no_proxy")
        names.push_back(name);
    }
    return names;
  }

  ~RecorderProcess() {
    close_stdin();
    if (!exited_) {
      if (!wait_exit(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (pump_.joinable()) pump_.join();
  }

  bool send_json(const std::string& json) {
    auto sealed = seal_line_with(key_, json);
    return sealed && send_raw(*sealed + "\n");
  }
  bool send_raw(const std::string& bytes) {
    if (stdin_ < 0) return false;
    return tarvex::write_all(stdin_, bytes.data(), bytes.size()) == 0;
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  pid_t pid() const { return pid_; }

  // The host that left the recorder's stderr unread starts reading it.
  void read_stderr_again() { reading_stderr_ = true; }

  // Waits for the process; returns its exit status (or nullopt on time-out).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reading_stderr_ = true;  // what the process left in the pipe, up to its end
    if (pump_.joinable()) pump_.join();
    return status_;
  }

  // Raw stdout lines and their opened texts (opened is empty when a line failed).
  std::vector<std::string> raw_lines() {
    std::lock_guard lk(mu_);
    return raw_lines_;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : timed_events()) out.push_back(std::move(e.text));
    return out;
  }
  // The opened events with the time the harness read each line.
  struct TimedEvent {
    std::string text;
    std::chrono::steady_clock::time_point arrived;
  };
  std::vector<TimedEvent> timed_events() {
    std::lock_guard lk(mu_);
    std::vector<TimedEvent> out;
    for (std::size_t i = 0; i < raw_lines_.size(); ++i) {
      auto o = open_line_with(key_, raw_lines_[i]);
      if (o) out.push_back({std::move(*o), arrivals_[i]});
    }
    return out;
  }
  std::string stderr_text() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::vector<std::string> stderr_lines() { return split_lines(stderr_text()); }
  // The log lines once standard error has been quiet for `quiet` (or after
  // `limit`): records are written by the recorder's own writer thread, behind
  // the events that follow them, so a test that counts records after an
  // event gives that writer its turn first.
  std::vector<std::string> settled_stderr_lines(std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string last = stderr_text();
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - still_since < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string now = stderr_text();
      if (now.size() != last.size()) {
        last = std::move(now);
        still_since = std::chrono::steady_clock::now();
      }
    }
    return split_lines(last);
  }
  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
      auto nl = s.find('\n', pos);
      if (nl == std::string::npos) break;
      out.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Waits until `pred` holds over the collected output. The default limit is
  // wide: a sanitizer build of the recorder on a loaded machine is slow.
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for([&] { return stderr_text().find(needle) != std::string::npos; }, limit);
  }

 private:
  void pump() {
    std::string partial;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      if (stdout_ >= 0) fds.push_back({stdout_, POLLIN, 0});
      if (stderr_ >= 0 && reading_stderr_) fds.push_back({stderr_, POLLIN, 0});
      if (fds.empty()) {
        if (stderr_ < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (poll(fds.data(), fds.size(), 200) < 0) continue;
      for (auto& f : fds) {
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = read(f.fd, buf, sizeof buf);
        const auto arrived = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        if (n <= 0) {
          close(f.fd);
          if (f.fd == stdout_) stdout_ = -1;
          else stderr_ = -1;
          continue;
        }
        if (f.fd == stderr_) {
          err_.append(buf, static_cast<size_t>(n));
        } else {
          partial.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = partial.find('\n')) != std::string::npos) {
            raw_lines_.push_back(partial.substr(0, nl));
            arrivals_.push_back(arrived);
            partial.erase(0, nl + 1);
          }
        }
      }
    }
  }

  ChannelKey key_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::atomic<bool> reading_stderr_{true};
  std::thread pump_;
  std::mutex mu_;
  std::string err_;
  std::vector<std::string> raw_lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per raw line
};

// The message part of a log line ("<ts> <LEVEL> <spans> <target>: <message...>").
inline std::string log_message(const std::string& line) {
  auto t = line.find(" tarvex_recorder");
  if (t == std::string::npos) return line;
  auto p = line.find(": ", t);
  return p == std::string::npos ? line : line.substr(p + 2);
}

}  // namespace tarvex::test
