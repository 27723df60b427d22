// The recorder binary against a loopback OTLP collector: what it exports, when
// export is off, build failures, and a collector that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "telemetry/collector.hpp"

using namespace tarvex;
using namespace tarvex::test;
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

}  // namespace

TEST(TelemetryE2e, StartUpRecordsAreExportedAsLogRecords) {
  Collector col;
  RecorderProcess p(export_options(col.endpoint(), {{"OTLP_AUTH", " Bearer%20e2e "},
                                                    {"DEPLOYMENT_ENVIRONMENT", " prod "},
                                                    {"OTEL_SERVICE_NAME", "someone-else"}}));
  const std::string ready = "RPC server ready - listening for commands...";
  auto has_ready = [&] {
    for (const auto& l : otlp::logs(col.requests_to("/v1/logs")))
      if (l.record.body().string_value() == ready) return true;
    return false;
  };
  ASSERT_TRUE(col.wait_for(has_ready, 30s)) << p.stderr_text();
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
