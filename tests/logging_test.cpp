#include "logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "support/log_capture.hpp"

using namespace tarvex::log;

namespace {
constexpr std::int64_t kTs = 1769850307123456;  // 2026-01-31T09:05:07.123456Z
}

TEST(LogFilter, DirectiveTable) {
  struct Case {
    std::string level_text;
    Level level;
    std::string target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"info", Level::Info, "tarvex_recorder::rpc::server", true},
      {"info", Level::Debug, "tarvex_recorder::rpc::server", false},
      {"info", Level::Error, "other_crate", false},
      {"debug", Level::Debug, "tarvex_recorder", true},
      {"4", Level::Debug, "tarvex_recorder::x", true},
      {"4", Level::Trace, "tarvex_recorder::x", false},
      {"0", Level::Error, "tarvex_recorder::x", false},
      {"off", Level::Error, "tarvex_recorder::x", false},
      {"", Level::Trace, "tarvex_recorder::x", true},
      {"warn", Level::Info, "tarvex_recorder::x", false},
      {"warn", Level::Warn, "tarvex_recorder::x", true},
      {"debug,other=trace", Level::Trace, "other::mod", true},
      {"debug,other=trace", Level::Trace, "tarvex_recorder::x", false},
      // A bad level leaves no directive: the fallback is ERROR for every target.
      {"verbose", Level::Error, "anything", true},
      {"verbose", Level::Warn, "tarvex_recorder::x", false},
      // The level text is lower-cased first, beyond ASCII too.
      {"DEBUG", Level::Debug, "tarvex_recorder::x", true},
      {"WaRn", Level::Info, "tarvex_recorder::x", false},
      {"VERBÖSE", Level::Error, "anything", true},
  };
  for (const auto& c : cases) {
    auto p = parse_filter(level_directive(c.level_text));
    EXPECT_EQ(filter_allows(p.directives, c.level, c.target), c.allowed)
        << "level text '" << c.level_text << "' target " << c.target;
  }
}

TEST(LogFilter, IgnoredPiecesAreReported) {
  auto p = parse_filter(level_directive("VERBÖSE"));
  ASSERT_EQ(p.ignored.size(), 1u);
  EXPECT_EQ(p.ignored[0].rfind("ignoring `tarvex_recorder=verböse`: ", 0), 0u);
  EXPECT_NE(p.ignored[0].find("\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"),
            std::string::npos);
  EXPECT_TRUE(p.directives.empty());

  auto q = parse_filter("tarvex_recorder=info,a=b=c,,");
  ASSERT_EQ(q.ignored.size(), 1u);
  EXPECT_EQ(q.ignored[0], "ignoring `a=b=c`: invalid filter directive");
  EXPECT_EQ(q.directives.size(), 1u);
}

TEST(LogLayout, PlainLines) {
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Level::Info, "Received Start event", {{"user_id", "u1"}, {"session_id", "s\"1"}},
       "2026-01-31T09:05:07.123456Z  INFO t::m: Received Start event user_id=\"u1\" session_id=\"s\\\"1\"\n"},
      {Level::Error, "Failed", {{"error", display("boom")}, {"error_type", "x"}, {"n", 5}, {"ok", true}, {"f", 0.5}},
       "2026-01-31T09:05:07.123456Z ERROR t::m: Failed error=boom error_type=\"x\" n=5 ok=true f=0.5\n"},
      {Level::Warn, "w", {}, "2026-01-31T09:05:07.123456Z  WARN t::m: w\n"},
      {Level::Trace, "line\nbreak", {{"c", "\x01"}},
       "2026-01-31T09:05:07.123456Z TRACE t::m: line\\nbreak c=\"\\u{1}\"\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.fields.size()) {
      case 0: got = format_line(kTs, c.level, "t::m", c.message, {}, false); break;
      case 2: got = format_line(kTs, c.level, "t::m", c.message, {c.fields[0], c.fields[1]}, false); break;
      case 1: got = format_line(kTs, c.level, "t::m", c.message, {c.fields[0]}, false); break;
      default:
        got = format_line(kTs, c.level, "t::m", c.message,
                          {c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]}, false);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LogLayout, SpansAndColours) {
  // Spans are entered only when the filter passes them.
  tarvex::testkit::LogCapture cap;
  {
    Span outer("tarvex_recorder::rpc::server", "rpc_server_run");
    Span inner("tarvex_recorder::rpc::server", "route_command_to_session", {{"session_id", "s1"}, {"command", display("Pause")}});
    auto plain = format_line(kTs, Level::Warn, "tarvex_recorder::rpc::server", "Session s1 not found", {}, false);
    EXPECT_EQ(plain,
              "2026-01-31T09:05:07.123456Z  WARN rpc_server_run:route_command_to_session{session_id=\"s1\" "
              "command=Pause}: tarvex_recorder::rpc::server: Session s1 not found\n");
    auto ansi = format_line(kTs, Level::Info, "t", "m", {{"k", 1}}, true);
    EXPECT_EQ(ansi,
              "\x1b[2m2026-01-31T09:05:07.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[1mrpc_server_run\x1b[0m\x1b[2m:"
              "\x1b[0m\x1b[1mroute_command_to_session\x1b[0m\x1b[1m{\x1b[0m\x1b[3msession_id\x1b[0m\x1b[2m=\x1b[0m\"s1\" "
              "\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0mPause\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m "
              "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
    TLOG_DEBUG("tarvex_recorder::x", "inside");
    TLOG_DEBUG("elsewhere", "filtered out");
  }
  TLOG_INFO("tarvex_recorder::x", "outside");
  auto g_lines = cap.lines();
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].rfind("DEBUG rpc_server_run:route_command_to_session{", 0), 0u) << g_lines[0];
  EXPECT_EQ(g_lines[1], "INFO tarvex_recorder::x: outside");
}

TEST(LogLayout, NumberForms) {
  struct Case {
    Value v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.1f, "0.1"},   {1.0, "1.0"},    {-2.5, "-2.5"},   {1e16, "1e16"},   {1e15, "1000000000000000.0"},
      {1e-5, "1e-5"},  {0.0001, "0.0001"}, {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"}, {std::int64_t{-3}, "-3"}, {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto line = format_line(kTs, Level::Info, "t", "m", {{"x", c.v}}, false);
    EXPECT_EQ(line.substr(line.find("x=") + 2), c.text + "\n");
  }
}

// Whatever a value holds, a record stays one line and shows its control and
// bidirectional characters as escapes: in the message, in plain and display
// fields, and in span fields.
TEST(LogLayout, ControlAndBidiCharactersAreEscapedWhereverTheyAre) {
  struct Case {
    std::string value;
    std::string display;  // escaped, quotes and backslashes as they are
    std::string quoted;   // in debug form, without the quotes around it
  };
  const std::vector<Case> cases = {
      {"a\nb\r\tc", "a\\nb\\r\\tc", "a\\nb\\r\\tc"},
      {"\n2026-01-31T09:05:07.123456Z ERROR forged", "\\n2026-01-31T09:05:07.123456Z ERROR forged",
       "\\n2026-01-31T09:05:07.123456Z ERROR forged"},
      {"\x1b[31mred", "\\u{1b}[31mred", "\\u{1b}[31mred"},
      {"abc\u202e", "abc\\u{202e}", "abc\\u{202e}"},
      {std::string("a\0b", 3), "a\\0b", "a\\0b"},
      {"\x7f\u0085\u009b", "\\u{7f}\\u{85}\\u{9b}", "\\u{7f}\\u{85}\\u{9b}"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u2028\u2029\u061c",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{200e}\\u{200f}\\u{2028}\\u{2029}\\u{61c}",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{200e}\\u{200f}\\u{2028}\\u{2029}\\u{61c}"},
      {"bad \xff\xc3 utf8 \xe2\x80", "bad \\xff\\xc3 utf8 \\xe2\\x80", "bad \\xff\\xc3 utf8 \\xe2\\x80"},
      {"Zoë «réunion» ✓ 😀 \"q\" \\", "Zoë «réunion» ✓ 😀 \"q\" \\", "Zoë «réunion» ✓ 😀 \\\"q\\\" \\\\"},
  };
  tarvex::testkit::LogCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(escape_controls(c.value), c.display);
    EXPECT_EQ(debug_quote(c.value), "\"" + c.quoted + "\"");
    Span span("tarvex_recorder::t", "sp", {{"f", c.value}, {"g", display(c.value)}});
    const std::string line =
        format_line(kTs, Level::Info, "t::m", "m " + c.value, {{"s", c.value}, {"d", display(c.value)}}, false);
    EXPECT_EQ(line, "2026-01-31T09:05:07.123456Z  INFO sp{f=\"" + c.quoted + "\" g=" + c.display + "}: t::m: m " +
                        c.display + " s=\"" + c.quoted + "\" d=" + c.display + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

namespace {
struct StderrPipe {
  int fds[2] = {-1, -1};
  explicit StderrPipe(int size) {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    (void)fcntl(fds[1], F_SETPIPE_SZ, size);
    set_stderr_fd_for_testing(fds[1]);
  }
  ~StderrPipe() {
    set_stderr_fd_for_testing(-1);
    set_queue_limit_for_testing(0);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
  EXPECT_EQ(pos, text.size()) << "a line without its end";
  return out;
}

bool starts_with_timestamp(const std::string& line) {
  static const std::regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )");
  return std::regex_search(line, ts);
}
}  // namespace

// A reader that stops reading never holds the thread that logs; once it reads
// again it gets the records in order, whole, and one WARN counting the ones
// that did not fit, before the records logged after it.
TEST(StderrQueue, ALoggerNeverWaitsForTheReaderWhoLearnsWhatWasDropped) {
  { tarvex::testkit::LogCapture installs_the_filter; }
  StderrPipe pipe(4096);
  set_queue_limit_for_testing(16 * 1024);
  constexpr int kRecords = 2000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kRecords; ++i) TLOG_INFO("tarvex_recorder::t", fmt::format("record {}", i), {{"n", i}});
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the logger waited for the reader";
  EXPECT_FALSE(flush(std::chrono::milliseconds(50))) << "nothing reads, yet everything was written";

  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(pipe.fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(flush(std::chrono::seconds(20)));
  TLOG_INFO("tarvex_recorder::t", "after the reader came back");
  ASSERT_TRUE(flush(std::chrono::seconds(20)));
  set_stderr_fd_for_testing(-1);
  close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();

  // The queue may have had room again (and said so) before the pipe filled.
  const auto lines = split_lines(text);
  int seen = 0, last = -1;
  long long dropped = 0;
  std::size_t warnings = 0, after = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(starts_with_timestamp(line)) << line;
    if (auto at = line.find("tarvex_recorder::t: record "); at != std::string::npos) {
      const int n = std::stoi(line.substr(at + 27));
      EXPECT_GT(n, last) << "out of order";
      last = n;
      ++seen;
    } else if (auto w = line.find(" WARN tarvex_recorder::logging: Dropped "); w != std::string::npos) {
      ++warnings;
      dropped += std::stoll(line.substr(w + 40));
      EXPECT_TRUE(line.ends_with(" log records: standard error was not being read")) << line;
    } else if (line.ends_with("after the reader came back")) {
      EXPECT_GE(warnings, 1u) << "the WARN comes before the records logged after it";
      ++after;
    }
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_EQ(after, 1u);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(seen + dropped, kRecords) << "every record is either written or counted";
  EXPECT_TRUE(lines.size() >= 2 && lines[lines.size() - 2].find("Dropped ") != std::string::npos)
      << "the records that were queued come before the last WARN";
}

// A reader that is gone costs nothing: the lines are dropped, nothing waits,
// and the process is not signalled (the recorder ignores SIGPIPE).
TEST(StderrQueue, AReaderThatIsGoneIsHarmless) {
  { tarvex::testkit::LogCapture installs_the_filter; }
  signal(SIGPIPE, SIG_IGN);
  StderrPipe pipe(4096);
  close(pipe.fds[0]);
  pipe.fds[0] = -1;
  for (int i = 0; i < 100; ++i) TLOG_INFO("tarvex_recorder::t", "into nothing");
  write_line("thread 'x' aborted: into nothing");
  EXPECT_TRUE(flush(std::chrono::seconds(10)));
}
