#include "logging.hpp"

#include "json/writer.hpp"
#include "os_io.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvex::log {
namespace {

struct Installed {
  std::vector<Directive> directives;
  bool ansi = true;
};

std::atomic<const Installed*> g_installed{nullptr};
std::atomic<Sink> g_sink{nullptr};
std::atomic<Layer*> g_layer{nullptr};

struct SpanFrame {
  std::string name;
  std::string fields_plain;
  std::string fields_ansi;
  std::shared_ptr<void> layer_state;
};
thread_local std::vector<SpanFrame> t_spans;

void* innermost_layer_state() {
  for (auto it = t_spans.rbegin(); it != t_spans.rend(); ++it)
    if (it->layer_state) return it->layer_state.get();
  return nullptr;
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::pair<Level, bool>> parse_level(std::string_view text) {
  std::string l = lower_ascii(text);
  if (l == "off" || l == "0") return std::pair{Level::Error, true};
  if (l == "error" || l == "1") return std::pair{Level::Error, false};
  if (l == "warn" || l == "2") return std::pair{Level::Warn, false};
  if (l == "info" || l == "3") return std::pair{Level::Info, false};
  if (l == "debug" || l == "4") return std::pair{Level::Debug, false};
  if (l == "trace" || l == "5") return std::pair{Level::Trace, false};
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '=') return false;
  }
  return true;
}

const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return debug_quote(x);
        else if constexpr (std::is_same_v<X, Display>) return escape_controls(x.text);
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, double> || std::is_same_v<X, float>) return json::format_debug(x);
        else return std::to_string(x);
      },
      v.v);
}

void append_fields(std::string& out, Fields fields, bool ansi, bool first) {
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (ansi) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    out += value_text(f.value);
  }
}

void emit_line(std::string line);

std::string timestamp_text(std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

namespace {

// Characters that would end a line, move the cursor, recolour the terminal or
// reorder the text when a line is displayed.
bool must_escape(UChar32 cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::int32_t pos = 0; pos < size;) {
    const std::int32_t start = pos;
    UChar32 cp;
    U8_NEXT(bytes, pos, size, cp);
    // An ill-formed sequence: each of its bytes, as the byte it is.
    if (cp < 0) {
      for (std::int32_t i = start; i < pos; ++i) out += fmt::format("\\x{:02x}", bytes[i]);
      continue;
    }
    const std::string_view raw = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start));
    if (quoted && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!must_escape(cp)) {
      out += raw;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string level_directive(std::string_view level_text) {
  std::string out = "tarvex_recorder=";
  icu::UnicodeString::fromUTF8(icu::StringPiece(level_text.data(), static_cast<std::int32_t>(level_text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

FilterParse parse_filter(std::string_view text) {
  FilterParse out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(piece)) {
        out.directives.push_back({"", lv->first, lv->second});
      } else if (valid_target(piece)) {
        out.directives.push_back({std::string(piece), Level::Trace, false});
      } else {
        out.ignored.push_back(fmt::format("ignoring `{}`: invalid filter directive", piece));
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    std::string_view level = piece.substr(eq + 1);
    if (!valid_target(target) || level.find('=') != std::string_view::npos) {
      out.ignored.push_back(fmt::format("ignoring `{}`: invalid filter directive", piece));
      continue;
    }
    if (level.empty()) {
      out.directives.push_back({std::string(target), Level::Trace, false});
      continue;
    }
    auto lv = parse_level(level);
    if (!lv) {
      out.ignored.push_back(fmt::format(
          "ignoring `{}`: invalid level filter: error parsing level filter: expected one of \"off\", \"error\", "
          "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5",
          piece));
      continue;
    }
    out.directives.push_back({std::string(target), lv->first, lv->second});
  }
  return out;
}

bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target) {
  if (directives.empty()) return level == Level::Error;
  // The most specific (longest) matching target wins; later directives win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || best->off) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

bool enabled(Level level, std::string_view target) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return false;
  return filter_allows(in->directives, level, target);
}

namespace {
std::string format_record(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                          Fields fields, bool ansi, const std::vector<SpanFrame>& spans) {
  std::string out;
  out.reserve(160);
  std::string ts = timestamp_text(unix_micros);
  if (ansi) {
    out += kDim;
    out += ts;
    out += kReset;
    out += ' ';
    out += level_colour(level);
    out += level_text(level);
    out += kReset;
    out += ' ';
  } else {
    out += ts;
    out += ' ';
    out += level_text(level);
    out += ' ';
  }
  if (!spans.empty()) {
    for (const auto& s : spans) {
      const std::string& f = ansi ? s.fields_ansi : s.fields_plain;
      if (ansi) {
        out += kBold;
        out += s.name;
        out += kReset;
        if (!f.empty()) {
          out += kBold;
          out += '{';
          out += kReset;
          out += f;
          out += kBold;
          out += '}';
          out += kReset;
        }
        out += kDim;
        out += ':';
        out += kReset;
      } else {
        out += s.name;
        if (!f.empty()) {
          out += '{';
          out += f;
          out += '}';
        }
        out += ':';
      }
    }
    out += ' ';
  }
  if (ansi) {
    out += kDim;
    out += target;
    out += kReset;
    out += kDim;
    out += ':';
    out += kReset;
    out += ' ';
  } else {
    out += target;
    out += ": ";
  }
  append_escaped(out, message, false);
  append_fields(out, fields, ansi, message.empty());
  out += '\n';
  return out;
}

std::int64_t now_unix_micros() {
  auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}
}  // namespace

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool ansi) {
  return format_record(unix_micros, level, target, message, fields, ansi, t_spans);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields,
           std::source_location loc) {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return;
  emit_line(format_line(now_unix_micros(), level, target, message, fields, in->ansi));
  if (Layer* layer = g_layer.load(std::memory_order_acquire)) {
    layer->record(level, target, message, fields, loc, innermost_layer_state());
  }
}

Span::Span(std::string_view target, std::string_view name, Fields fields, Level level, std::source_location loc) {
  if (!enabled(level, target)) return;
  SpanFrame frame;
  frame.name = std::string(name);
  append_fields(frame.fields_plain, fields, false, true);
  append_fields(frame.fields_ansi, fields, true, true);
  if (Layer* layer = g_layer.load(std::memory_order_acquire)) {
    frame.layer_state = layer->span_entered(level, target, name, fields, loc, innermost_layer_state());
  }
  t_spans.push_back(std::move(frame));
  entered_ = true;
}

Span::~Span() {
  if (!entered_ || t_spans.empty()) return;
  if (auto& state = t_spans.back().layer_state) {
    if (Layer* layer = g_layer.load(std::memory_order_acquire)) layer->span_exited(state.get());
  }
  t_spans.pop_back();
}

void install(const Config& config) {
  auto parsed = parse_filter(config.directives);
  for (const auto& line : parsed.ignored) emit_line(escape_controls(line) + "\n");
  auto* in = new Installed{std::move(parsed.directives), config.ansi};  // lives until exit
  const Installed* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, in, std::memory_order_acq_rel)) {
    delete in;
    throw std::runtime_error("failed to set global default subscriber");
  }
}

void set_sink_for_testing(Sink sink) { g_sink.store(sink); }

void set_layer(Layer* layer) { g_layer.store(layer, std::memory_order_release); }

namespace {

constexpr std::string_view kLoggingTarget = "tarvex_recorder::logging";
// Beyond the pipe's own buffer: a host that reads late still gets every line,
// one that never reads costs at most this much memory.
constexpr std::size_t kQueueLimitBytes = 256 * 1024;
// Lines handed to one write(2).
constexpr std::size_t kBatchBytes = 64 * 1024;
// Room the dropped-records WARN needs, at most: checked before it is formatted.
constexpr std::size_t kWarningBytes = 256;

// Standard error is written by one thread: whoever logs only queues, so no
// capture, session or channel thread ever waits on a host that does not read
// its child's stderr.
class StderrQueue {
 public:
  void push(std::string line) {
    std::unique_lock lk(mu_);
    if (!start_writer()) {
      lk.unlock();
      (void)write_all(2, line.data(), line.size());
      return;
    }
    if (dropped_ > 0 && fits(line.size() + kWarningBytes)) {
      std::string warning = dropped_warning(dropped_);
      if (fits(warning.size() + line.size())) {
        dropped_ = 0;
        if (!warning.empty()) enqueue(std::move(warning));
      }
    }
    if (dropped_ == 0 && fits(line.size())) {
      enqueue(std::move(line));
      return;
    }
    ++dropped_;
  }

  bool flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!started_) return true;
    return drained_.wait_until(lk, deadline, [&] { return queue_.empty() && !writing_; });
  }

  void set_fd(int fd) {
    std::lock_guard lk(mu_);
    fd_ = fd;
  }
  void set_limit(std::size_t bytes) {
    std::lock_guard lk(mu_);
    limit_ = bytes == 0 ? kQueueLimitBytes : bytes;
  }

 private:
  // Under mu_; the writer starts with the first line.
  bool start_writer() {
    if (started_) return true;
    if (failed_) return false;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
      std::atexit([] { (void)log::flush(); });
    } catch (const std::system_error&) {
      failed_ = true;  // no writer thread: lines are written where they come from
    }
    return started_;
  }

  // The lines being written count until they are out: a writer blocked on a
  // full pipe frees no room.
  bool fits(std::size_t size) const {
    const std::size_t held = queued_bytes_ + writing_bytes_;
    return held == 0 || held + size <= limit_;
  }

  void enqueue(std::string line) {
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    work_.notify_one();
  }

  // Empty when the filter hides WARN records.
  static std::string dropped_warning(std::uint64_t count) {
    const Installed* in = g_installed.load(std::memory_order_acquire);
    if (!in || !filter_allows(in->directives, Level::Warn, kLoggingTarget)) return {};
    static const std::vector<SpanFrame> no_spans;
    return format_record(now_unix_micros(), Level::Warn, kLoggingTarget,
                         fmt::format("Dropped {} log records: standard error was not being read", count), {}, in->ansi,
                         no_spans);
  }

  void run() {
    std::unique_lock lk(mu_);
    std::string batch;
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty(); });
      batch.clear();
      while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kBatchBytes)) {
        batch += queue_.front();
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
      }
      writing_ = true;
      writing_bytes_ = batch.size();
      const int fd = fd_;
      lk.unlock();
      // A line that cannot be written (the reader is gone) is dropped.
      (void)write_all(fd, batch.data(), batch.size());
      lk.lock();
      writing_ = false;
      writing_bytes_ = 0;
      if (queue_.empty() && dropped_ > 0) {
        std::string warning = dropped_warning(dropped_);
        dropped_ = 0;
        if (!warning.empty()) enqueue(std::move(warning));
      }
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t writing_bytes_ = 0;
  std::size_t limit_ = kQueueLimitBytes;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
  bool failed_ = false;
  int fd_ = 2;
};

StderrQueue& stderr_queue() {
  // Never destroyed: the writer thread outlives main.
  static StderrQueue* q = new StderrQueue();
  return *q;
}

void emit_line(std::string line) {
  if (auto sink = g_sink.load()) {
    sink(line);
    return;
  }
  stderr_queue().push(std::move(line));
}

}  // namespace

void write_line(std::string_view text) {
  std::string line = escape_controls(text);
  line += '\n';
  stderr_queue().push(std::move(line));
}

bool flush(std::chrono::milliseconds limit) { return stderr_queue().flush(std::chrono::steady_clock::now() + limit); }

void set_stderr_fd_for_testing(int fd) { stderr_queue().set_fd(fd < 0 ? 2 : fd); }

void set_queue_limit_for_testing(std::size_t bytes) { stderr_queue().set_limit(bytes); }

}  // namespace tarvex::log
