#include "logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
       "2026-01-31T09:05:07.123456Z TRACE t::m: line\nbreak c=\"\\u{1}\"\n"},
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
