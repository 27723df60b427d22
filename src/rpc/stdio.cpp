#include "rpc/stdio.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "logging.hpp"
#include "os_io.hpp"
#include "rpc/sealed.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kReaderTarget = "tarvex_recorder::rpc::stdio";
constexpr std::string_view kWriterTarget = "tarvex_recorder::rpc::stdio";

std::atomic<bool> g_writer_busy{false};
std::mutex g_stdout_mu;

[[noreturn]] void reader_fatal(const std::string& err) {
  TLOG_ERROR(kReaderTarget, "Error reading from stdin", {{"error", log::display(err)}, {"error_type", "stdin_read_error"}});
  flush_telemetry();
  abort_thread("Error reading from stdin: " + err);
}

// Buffered line reader with an 8 KiB buffer; lines have no length limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Returns false at end of input; throws via reader_fatal on errors.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          std::size_t n = static_cast<const char*>(nl) - start + 1;
          line.append(start, n);
          pos_ += n;
          return true;
        }
        line.append(start, len_ - pos_);
        pos_ = len_;
      }
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF) return !line.empty();
        reader_fatal(os_error_text(errno));
      }
      if (r == 0) return !line.empty();
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

void stdin_reader_run_fd(int fd, bool debug_mode, Sender<RpcCommand> commands,
                         const std::function<void()>& on_started) {
  TLOG_INFO(kReaderTarget, fmt::format("Starting stdin reader thread, debug mode: {}", debug_mode));
  if (on_started) on_started();
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    if (utf8_error_at(line, nullptr) != std::string_view::npos) reader_fatal("stream did not contain valid UTF-8");
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    std::string json;
    if (debug_mode) {
      json = std::move(line);
    } else {
      auto opened = open_line(line);
      if (!opened) {
        TLOG_ERROR(kReaderTarget, "Failed to decrypt input: " + opened.error());
        continue;
      }
      json = std::move(*opened);
    }
    auto cmd = parse_command(json);
    if (!cmd) {
      TLOG_ERROR(kReaderTarget, "Invalid request format: " + cmd.error());
      continue;
    }
    if (!commands.send(std::move(*cmd))) {
      TLOG_ERROR(kReaderTarget, "Failed to send command: sending on a disconnected channel");
      break;
    }
  }
  TLOG_INFO(kReaderTarget, "RPC stdin reader thread stopped");
}

void stdin_reader_run(bool debug_mode, Sender<RpcCommand> commands, const std::function<void()>& on_started) {
  stdin_reader_run_fd(0, debug_mode, std::move(commands), on_started);
}

void stdout_writer_run_fd(int fd, bool debug_mode, EventReceiver events, const std::function<void()>& on_started) {
  TLOG_INFO(kWriterTarget, fmt::format("Starting stdout writer thread, debug mode: {}", debug_mode));
  if (on_started) on_started();
  std::unique_lock out_lock(g_stdout_mu);
  while (auto text = events.recv(&g_writer_busy)) {
    std::string line;
    if (debug_mode) {
      line = std::move(*text);
    } else {
      auto sealed = seal_line(*text);
      if (!sealed) {
        TLOG_ERROR(kWriterTarget, "Failed to encrypt output: " + sealed.error());
        g_writer_busy = false;
        continue;
      }
      line = std::move(*sealed);
    }
    line += '\n';
    if (int err = write_all(fd, line.data(), line.size())) {
      std::string e = os_error_text(err);
      TLOG_ERROR(kWriterTarget, "Failed to write to stdout, exiting...",
                 {{"error", log::display(e)}, {"error_type", "stdout_write_failed"}});
      // Later sends must fail rather than queue forever.
      events.reset();
      g_writer_busy = false;
      flush_telemetry();
      abort_thread("Failed to write to stdout: " + e);
    }
    g_writer_busy = false;
  }
  TLOG_INFO(kWriterTarget, "Stdout writer thread stopped");
}

void stdout_writer_run(bool debug_mode, EventReceiver events, const std::function<void()>& on_started) {
  stdout_writer_run_fd(1, debug_mode, std::move(events), on_started);
}

bool stdout_writer_busy() { return g_writer_busy.load(); }

}  // namespace tarvex
