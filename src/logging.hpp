#pragma once
// Structured logging to stderr: one line per record, target-prefix filter,
// spans with fields kept per thread.
//
//   TLOG_INFO(kTarget, "Received Start event", {{"user_id", s.user_id}});
//   TLOG_ERROR(kTarget, fmt::format("Failed to send: {}", e), {{"error", log::display(e)}});
//   log::Span span(kTarget, "route_command_to_session", {{"session_id", id}});
//
// Plain text field values are written in debug form (quoted and escaped);
// log::display(x) values and messages are written as they are, except for
// control and bidirectional characters, which are always escaped: a record
// is one line whatever it carries.
//
// Lines are queued and written to stderr by one thread: logging never waits
// on stderr. When the queue is full, lines are dropped and counted, and a
// WARN saying how many follows as soon as there is room.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvex::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Display {
  std::string text;
};
inline Display display(std::string text) { return Display{std::move(text)}; }

struct Value {
  std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool, float> v;
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Display d) : v(std::move(d)) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(float d) : v(d) {}  // kept as float32 so 0.1f logs as 0.1
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Value(I i) : v(static_cast<std::uint64_t>(i)) {}
};

struct Field {
  std::string name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// Whether a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one record (call through the macros, which check enabled()).
void write(Level level, std::string_view target, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current());

// A span: entered for the lifetime of the object on the current thread.
// Records written inside carry "name{fields}:" in their span context.
class Span {
 public:
  Span(std::string_view target, std::string_view name, Fields fields = {}, Level level = Level::Info,
       std::source_location loc = std::source_location::current());
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

 private:
  bool entered_ = false;
};

// Receives the spans and records that pass the filter, next to the console
// (telemetry export). All calls come from the thread the span or record is on.
class Layer {
 public:
  virtual ~Layer() = default;
  // A span was entered. `enclosing` is what this returned for the innermost
  // enclosing span (null when none); the result is kept with the span.
  virtual std::shared_ptr<void> span_entered(Level level, std::string_view target, std::string_view name,
                                             Fields fields, const std::source_location& loc, void* enclosing) = 0;
  virtual void span_exited(void* state) = 0;
  // `span` is the state of the innermost enclosing span (null when none).
  virtual void record(Level level, std::string_view target, std::string_view message, Fields fields,
                      const std::source_location& loc, void* span) = 0;
};

// Settings of the console subscriber, decided once at start-up.
struct Config {
  std::string directives;  // e.g. "tarvex_recorder=info"
  bool ansi = true;
};

// The filter directive of a level text: "tarvex_recorder=" and the text with
// full Unicode lower-casing ("VERBÖSE" gives "tarvex_recorder=verböse").
std::string level_directive(std::string_view level_text);

// Installs the console subscriber. Before this, records are discarded.
// Messages about directives that do not parse go to stderr as
// "ignoring `<piece>`: <reason>".
void install(const Config& config);

// Queues one line for stderr that is not a record (the system-audio module's
// lines, thread abort reports, telemetry set-up failures), `text` without its
// line feed; its control characters are escaped as in records.
void write_line(std::string_view text);

// Waits until every line queued so far has been written, at most `limit`;
// false when time ran out (stderr is not being read). Records written
// through the test sink are not queued.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(1));

// --- pieces exposed for tests ---

struct Directive {
  std::string target;  // empty: every target
  Level level;         // records at this level and above pass
  bool off = false;
};

struct FilterParse {
  std::vector<Directive> directives;
  std::vector<std::string> ignored;  // the full "ignoring ..." lines, without "\n"
};
FilterParse parse_filter(std::string_view text);

// The filter decision of a directive list (empty list: fallback ERROR everywhere).
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target);

// Rust-like debug form of a text: quoted, with \t \r \n \\ \" \0 and \u{..}
// escapes for the other C0 and C1 controls, DEL, and the line separators and
// bidirectional controls; a byte that is not UTF-8 is written as \xNN.
std::string debug_quote(std::string_view text);

// The text with the characters debug_quote escapes escaped the same way,
// except quotes and backslashes, which stay as they are.
std::string escape_controls(std::string_view text);

// Formats one line as the console writes it (with a fixed timestamp in tests).
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool ansi);

// Replaces the stderr sink for records (tests): the sink is called on the
// logging thread, synchronously; nullptr restores stderr.
using Sink = void (*)(std::string_view line);
void set_sink_for_testing(Sink sink);

// Points the stderr writer at another descriptor (-1: stderr again), and
// changes how many bytes may wait for it (0: the default).
void set_stderr_fd_for_testing(int fd);
void set_queue_limit_for_testing(std::size_t bytes);

// Adds the export layer next to the console (once, at start-up, right after
// install; tests may replace it). The layer is never destroyed while in use;
// nullptr removes it.
void set_layer(Layer* layer);

}  // namespace tarvex::log

#define TLOG_AT(lvl, target, msg, ...)                                    \
  do {                                                                    \
    if (::tarvex::log::enabled(lvl, target))                              \
      ::tarvex::log::write(lvl, target, msg __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define TLOG_ERROR(target, msg, ...) TLOG_AT(::tarvex::log::Level::Error, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_WARN(target, msg, ...) TLOG_AT(::tarvex::log::Level::Warn, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_INFO(target, msg, ...) TLOG_AT(::tarvex::log::Level::Info, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_DEBUG(target, msg, ...) TLOG_AT(::tarvex::log::Level::Debug, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_TRACE(target, msg, ...) TLOG_AT(::tarvex::log::Level::Trace, target, msg __VA_OPT__(, ) __VA_ARGS__)
