// The recorder binary against a loopback OTLP collector: what it exports, when
// export is off, build failures, and a collector that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "telemetry/collector.hpp"

using namespace tarvex;
using namespace tarvex::test;
using tarvex::testkit::TempDir;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

RecorderOptions export_options(const std::string& endpoint, std::map<std::string, std::string> extra = {}) {
  RecorderOptions o;
  o.unset = {"TARVEX_RECORDER_DISABLE_OTLP", "OTLP_AUTH", "OTEL_EXPORTER_OTLP_HEADERS",
             "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES",
             "DEPLOYMENT_ENVIRONMENT", "TARVEX_RECORDER_LOG_LEVEL"};
  o.env = {{"OTLP_ENDPOINT", endpoint}, {"OTEL_BLRP_SCHEDULE_DELAY", "50"}, {"OTEL_BSP_SCHEDULE_DELAY", "50"}};
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

std::vector<std::string> telemetry_lines(RecorderProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.stderr_lines())
    if (l.rfind("telemetry:", 0) == 0) out.push_back(l);
  return out;
}

// Batches that wait a minute: only a flush sends them while the test runs.
RecorderOptions slow_batches(const std::string& endpoint) {
  return export_options(endpoint, {{"OTEL_BLRP_SCHEDULE_DELAY", "60000"}, {"OTEL_BSP_SCHEDULE_DELAY", "60000"}});
}

bool exported_record(Collector& col, const std::string& body) {
  for (const auto& l : otlp::logs(col.requests_to("/v1/logs")))
    if (l.record.body().string_value() == body) return true;
  return false;
}

}  // namespace

TEST(TelemetryE2e, StartUpRecordsAreExportedAsLogRecords) {
  Collector col;
  RecorderProcess p(export_options(col.endpoint(), {{"OTLP_AUTH", " Bearer%20e2e "},
                                                    {"DEPLOYMENT_ENVIRONMENT", " prod "},
                                                    {"OTEL_SERVICE_NAME", "someone-else"}}));
  const std::string ready = "RPC server ready - listening for commands...";
  ASSERT_TRUE(col.wait_for([&] { return exported_record(col, ready); }, 30s)) << p.stderr_text();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
  EXPECT_TRUE(telemetry_lines(p).empty()) << p.stderr_text();

  auto reqs = col.requests_to("/v1/logs");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer e2e");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-protobuf");
  auto logs = otlp::logs(reqs);
  std::map<std::string, const otlp::ReceivedLog*> by_body;
  for (const auto& l : logs) by_body[l.record.body().string_value()] = &l;
  for (const char* body : {"Starting RPC mode - waiting for Start/Replay events...",
                           "Starting stdout writer thread, debug mode: false",
                           "Starting stdin reader thread, debug mode: false", ready.c_str()}) {
    ASSERT_TRUE(by_body.count(body)) << body;
    const auto& l = *by_body[body];
    EXPECT_EQ(l.record.severity_number(), 9) << body;
    EXPECT_EQ(l.record.severity_text(), "INFO");
    EXPECT_EQ(otlp::text(l.resource, "service.name"), "tarvex-recorder");
    EXPECT_EQ(otlp::text(l.resource, "service.namespace"), "client");
    EXPECT_EQ(otlp::text(l.resource, "deployment.environment"), "prod");
  }
  // The server's record lies inside its rpc_server_run span; the first start-up line inside none.
  EXPECT_EQ(by_body[ready]->record.span_id().size(), 8u);
  EXPECT_EQ(by_body[ready]->record.trace_id().size(), 16u);
  EXPECT_TRUE(by_body["Starting RPC mode - waiting for Start/Replay events..."]->record.span_id().empty());
  // Records that do not pass the filter are not exported either.
  for (const auto& l : logs) EXPECT_GE(l.record.severity_number(), 9) << l.record.body().string_value();
}

TEST(TelemetryE2e, TheLastRecordsAndSpansLeaveBeforeTheProcessEnds) {
  struct Case {
    const char* name;
    std::string raw;  // sent before stdin is closed
    std::string record;
  };
  const Case cases[] = {
      {"stdin closed", "", "All sessions completed"},
      {"a line that is not UTF-8", "\xff\n", "Error reading from stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    RecorderProcess p(slow_batches(col.endpoint()));
    ASSERT_TRUE(p.wait_stderr("RPC server ready"));
    if (!c.raw.empty()) {
      ASSERT_TRUE(p.send_raw(c.raw));
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(20s), 0);
    EXPECT_TRUE(exported_record(col, c.record)) << "the record \"" << c.record << "\" was not exported\n"
                                                << p.stderr_text();
    bool span = false;
    for (const auto& s : otlp::spans(col.requests_to("/v1/traces"))) span |= s.span.name() == "rpc_server_run";
    EXPECT_TRUE(span) << "the server's span was not exported";
  }
}

TEST(TelemetryE2e, AThreadThatAbortsExportsTheRecordOfWhyWhileTheProcessGoesOn) {
  // Every write to /dev/full fails, so the recording's audio worker aborts at
  // its first finish; the recorder itself runs on.
  Collector col;
  TempDir dir;
  const std::string output = dir.file("full.flac");
  std::filesystem::create_symlink("/dev/full", output);
  RecorderProcess p(slow_batches(col.endpoint()));
  ASSERT_TRUE(p.send_json(R"({"start":{"session_id":"s1","user_id":"u1","device_id":"d1","num_bands":8,)"
                          R"("audio_output":")" + output + R"(","otel_carrier":{}}})"));
  ASSERT_TRUE(p.wait_stderr("Audio worker failed, exiting..."));
  EXPECT_TRUE(col.wait_for([&] { return exported_record(col, "Audio worker failed, exiting..."); }, 10s))
      << p.stderr_text();
  EXPECT_FALSE(p.wait_exit(0ms).has_value()) << "the recorder ended";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

TEST(TelemetryE2e, SwitchedOffOrBlankEndpointSendsNothing) {
  Collector col;
  struct Case {
    std::string disable;
    std::string endpoint;
  };
  const std::vector<Case> cases = {{" Yes ", col.endpoint()}, {"1", col.endpoint()}, {"true", col.endpoint()},
                                   {"", "   "}};
  for (const auto& c : cases) {
    auto o = export_options(c.endpoint);
    if (!c.disable.empty()) o.env["TARVEX_RECORDER_DISABLE_OTLP"] = c.disable;
    RecorderProcess p(o);
    ASSERT_TRUE(p.wait_stderr("RPC server ready", 20s));
    // Forty schedule delays: records would have been sent by now.
    std::this_thread::sleep_for(2s);
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(20s), 0);
    EXPECT_TRUE(telemetry_lines(p).empty()) << p.stderr_text();
    EXPECT_EQ(col.connections(), 0u) << "disable '" << c.disable << "' endpoint '" << c.endpoint << "'";
  }
}

TEST(TelemetryE2e, ExporterBuildFailuresAreReportedAndTheRecorderRunsOn) {
  Collector col;
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not a url", {}, "invalid endpoint URL"},
      {col.endpoint(), {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, "compression 'gzip' is not supported"},
  };
  for (const auto& c : cases) {
    RecorderProcess p(export_options(c.endpoint, c.env));
    ASSERT_TRUE(p.wait_stderr("RPC server ready", 20s)) << p.stderr_text();
    auto lines = telemetry_lines(p);
    ASSERT_EQ(lines.size(), 3u) << p.stderr_text();
    const char* signals[] = {"logs", "traces", "metrics"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[i].rfind(std::string("telemetry: failed to init OTLP ") + signals[i] + " exporter: ", 0), 0u)
          << lines[i];
      EXPECT_THAT(lines[i], HasSubstr(c.reason));
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(20s), 0);
    EXPECT_THAT(p.stderr_text(), HasSubstr("All sessions completed"));
  }
  EXPECT_EQ(col.connections(), 0u);
}

TEST(TelemetryE2e, HangingCollectorDelaysNeitherStateEventsNorRecords) {
  Collector col(Collector::Mode::Hang);
  RecorderProcess p(export_options(col.endpoint(), {{"OTEL_EXPORTER_OTLP_TIMEOUT", "60000"},
                                                    {"OTEL_BLRP_MAX_QUEUE_SIZE", "8"},
                                                    {"TARVEX_RECORDER_LOG_LEVEL", "trace"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready", 20s));
  ASSERT_TRUE(col.wait_for([&] { return !col.requests_to("/v1/logs").empty(); }, 20s))
      << "the log exporter is now stuck in a request that is never answered";

  // Rejected lines make the stdin reader log (and enqueue) an ERROR record each,
  // far more than the queue holds, while the server loop keeps its idle rhythm.
  auto start = std::chrono::steady_clock::now();
  auto events_before = p.raw_lines().size();
  int sent = 0;
  while (std::chrono::steady_clock::now() - start < 4s) {
    ASSERT_TRUE(p.send_raw("QUJD RA==\n"));
    ++sent;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(p.wait_for(
      [&] {
        auto err = p.stderr_text();
        std::size_t n = 0;
        for (auto pos = err.find("Base64 decode failed"); pos != std::string::npos;
             pos = err.find("Base64 decode failed", pos + 1))
          ++n;
        return n >= static_cast<std::size_t>(sent);
      },
      20s))
      << "every rejected line is logged on the console";

  auto evs = p.events();
  std::vector<std::uint64_t> stamps;
  for (std::size_t i = events_before; i < evs.size(); ++i) {
    auto j = nlohmann::json::parse(evs[i]);
    if (j.contains("state")) stamps.push_back(j["state"]["timestamp"].get<std::uint64_t>());
  }
  // About eight periods in 4 s; a blocked loop would show none after the first stuck record.
  ASSERT_GE(stamps.size(), 5u);
  for (std::size_t i = 1; i < stamps.size(); ++i)
    EXPECT_LT(stamps[i] - stamps[i - 1], 2'000'000'000ull) << "gap between state events " << i;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

TEST(TelemetryE2e, CommandAndSessionSpansAreExported) {
  Collector col;
  RecorderProcess p(export_options(col.endpoint(), {{"OTLP_AUTH", "Bearer spans"}}));
  ASSERT_TRUE(p.send_json(R"({"check":["c1","u1","d1",false,false,false,false]})"));
  ASSERT_TRUE(p.send_json(
      R"({"start":{"session_id":"s1","user_id":"u1","device_id":"d1","num_bands":8,"checkpoint":"/tmp/cp","otel_carrier":{"traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}})"));
  ASSERT_TRUE(p.wait_stderr("Recording session thread started for session: s1"));
  ASSERT_TRUE(p.send_json(R"({"stop":["s1","u1","d1"]})"));
  ASSERT_TRUE(p.wait_stderr("Recording session thread ended for session: s1"));
  auto has = [&](const std::string& name) {
    for (const auto& s : otlp::spans(col.requests_to("/v1/traces")))
      if (s.span.name() == name) return true;
    return false;
  };
  ASSERT_TRUE(col.wait_for([&] { return has("check_command") && has("recording_session") && has("stop_command"); }, 30s))
      << p.stderr_text();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);

  auto reqs = col.requests_to("/v1/traces");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-protobuf");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer spans");
  std::map<std::string, otlp::ReceivedSpan> by_name;
  std::string names;
  for (auto& s : otlp::spans(reqs)) {
    names += s.span.name() + " ";
    by_name.emplace(s.span.name(), s);
  }
  for (const char* n : {"check_command", "handle_check_request", "recording_session", "recording_session_run", "stop_command"})
    ASSERT_TRUE(by_name.count(n)) << n << " not among: " << names;
  const auto& check = by_name.at("check_command");
  auto ca = otlp::attrs(check.span.attributes());
  EXPECT_EQ(otlp::text(ca, "session_id"), "c1");
  EXPECT_EQ(otlp::text(ca, "user_id"), "u1");
  EXPECT_EQ(otlp::text(ca, "device_id"), "d1");
  EXPECT_EQ(otlp::text(check.resource, "service.name"), "tarvex-recorder");
  EXPECT_EQ(check.scope, "tarvex-recorder");
  // The log span around the check lies in the server loop's span: the
  // command span is not made current, so it has no children of its own.
  const auto& handle = by_name.at("handle_check_request");
  EXPECT_FALSE(handle.span.parent_span_id().empty()) << "a child of the server loop's span";
  EXPECT_NE(handle.span.parent_span_id(), check.span.span_id());
  EXPECT_NE(otlp::text(otlp::attrs(handle.span.attributes()), "check_cmd").find("c1"), std::string::npos);

  // Every session starts a new trace whatever the host's carrier says.
  const auto& session = by_name.at("recording_session");
  auto sa = otlp::attrs(session.span.attributes());
  EXPECT_TRUE(session.span.parent_span_id().empty());
  EXPECT_NE(session.span.trace_id(), std::string("\x0a\xf7\x65\x19\x16\xcd\x43\xdd\x84\x48\xeb\x21\x1c\x80\x31\x9c", 16));
  EXPECT_NE(session.span.trace_id(), handle.span.trace_id());
  EXPECT_EQ(otlp::text(sa, "checkpoint"), "/tmp/cp");
  EXPECT_EQ(sa["enable_meeting_analysis"].bool_value(), false);
  EXPECT_EQ(sa["dictation"].bool_value(), false);
  // The session thread's own log span is a child of the session span.
  const auto& body = by_name.at("recording_session_run");
  EXPECT_EQ(body.span.parent_span_id(), session.span.span_id());
  EXPECT_EQ(body.span.trace_id(), session.span.trace_id());
}
