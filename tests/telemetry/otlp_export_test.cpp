// OTLP export: configuration from the environment, pipelines against a
// loopback collector, the log bridge and span layer, batching and dropping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "logging.hpp"
#include "otel.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/env_scope.hpp"
#include "telemetry/log_layer.hpp"
#include "telemetry/otlp_http.hpp"
#include "telemetry/sdk.hpp"

using namespace tarvex;
using namespace tarvex::telemetry;
using namespace tarvex::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

constexpr std::string_view kTarget = "tarvex_recorder::rpc::server";

void ensure_logging_installed() {
  static bool once = [] {
    try {
      log::install({"tarvex_recorder=trace", false});
    } catch (const std::runtime_error&) {
      // another test of this binary installed it already
    }
    return true;
  }();
  (void)once;
}

void silent(std::string_view) {}

// Routes the log pipeline of this process into the given providers for one test.
class ExportScope {
 public:
  explicit ExportScope(const Pipelines& p) : layer_(p.logs.get(), p.traces.get()) {
    ensure_logging_installed();
    log::set_sink_for_testing(silent);
    log::set_layer(&layer_);
    otel::detail::set_tracer_provider(p.traces.get());
  }
  ~ExportScope() {
    otel::detail::set_tracer_provider(nullptr);
    log::set_layer(nullptr);
    log::set_sink_for_testing(nullptr);
  }

 private:
  ExportLayer layer_;
};

const otlp::ReceivedSpan& span_named(const std::vector<otlp::ReceivedSpan>& spans, const std::string& name,
                                     std::size_t nth = 0) {
  for (const auto& s : spans)
    if (s.span.name() == name && nth-- == 0) return s;
  static otlp::ReceivedSpan none;
  ADD_FAILURE() << "no span " << name;
  return none;
}

const otlp::ReceivedLog& log_with_body(const std::vector<otlp::ReceivedLog>& logs, const std::string& body) {
  for (const auto& l : logs)
    if (l.record.body().string_value() == body) return l;
  static otlp::ReceivedLog none;
  ADD_FAILURE() << "no log record " << body;
  return none;
}

std::vector<std::string> collect_errors(const ExportTarget& t, Pipelines* out = nullptr) {
  std::vector<std::string> lines;
  auto p = build_pipelines(t, [&](const std::string& l) { lines.push_back(l); });
  if (out) *out = std::move(p);
  return lines;
}

}  // namespace

TEST(OtlpHeaders, AuthorizationValueIsPercentDecodedWhenWellFormed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer%20abc", "Bearer abc"},
      {"Basic dXNlcg==", "Basic dXNlcg=="},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"100%", "100%"},                // "%" at the end
      {"a%2", "a%2"},                  // one digit only
      {"a%zz%20b", "a%zz%20b"},        // one malformed sequence keeps the whole value
      {"x%C3y", "x%C3y"},              // decoded run that is not UTF-8
      {"%E2%82%AC%20", "\xE2\x82\xAC "},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_auth_value(in), want) << in;
}

TEST(OtlpHeaders, HeaderListSkipsMalformedEntries) {
  auto h = parse_header_list(" x-tenant = t%201 ,broken,=nokey,bad name=v,x-crlf=a%0D%0Ab,api-key=k=v,X-Tenant=t2");
  EXPECT_THAT(h, ElementsAre(Pair("x-tenant", "t2"), Pair("api-key", "k=v")));
}

TEST(OtlpConfig, UrlsHeadersTimeoutAndCompressionFromTheEnvironment) {
  EnvScope env({{"OTEL_EXPORTER_OTLP_HEADERS", "x-a=1,x-b=2"},
                {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-c=3,content-type=text/plain"},
                {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "700"},
                {"OTEL_EXPORTER_OTLP_LOGS_COMPRESSION", "gzip"}});
  auto logs = http_exporter_config(Signal::Logs, "http://h:4318", "Bearer%20t");
  EXPECT_EQ(logs.url, "http://h:4318/v1/logs");
  EXPECT_THAT(logs.headers, ElementsAre(Pair("Content-Type", "application/x-protobuf"),
                                        Pair("Authorization", "Bearer t"), Pair("x-a", "1"), Pair("x-b", "2")));
  EXPECT_EQ(logs.timeout, 2500ms);
  EXPECT_EQ(logs.compression, "gzip");

  // The signal's own header variable replaces the general one; the content type stays.
  auto traces = http_exporter_config(Signal::Traces, "http://h:4318/", "");
  EXPECT_EQ(traces.url, "http://h:4318//v1/traces");
  EXPECT_THAT(traces.headers, ElementsAre(Pair("Content-Type", "application/x-protobuf"), Pair("Authorization", ""),
                                          Pair("x-c", "3")));
  EXPECT_EQ(traces.compression, "");

  auto metrics = http_exporter_config(Signal::Metrics, "https://c.example/base", "a");
  EXPECT_EQ(metrics.url, "https://c.example/base/v1/metrics");
  EXPECT_EQ(metrics.timeout, 700ms);
}

TEST(OtlpConfig, ExportSwitchAndEndpoint) {
  struct Case {
    const char* disable;
    const char* endpoint;
    const char* auth;
    bool on;
    std::string want_endpoint;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {nullptr, "http://c:4318", nullptr, true, "http://c:4318", ""},
      {nullptr, "  http://c:4318 \t", " tok ", true, "http://c:4318", "tok"},
      {" Yes ", "http://c:4318", nullptr, false, "", ""},
      {"1", "http://c:4318", nullptr, false, "", ""},
      {"true", "http://c:4318", nullptr, false, "", ""},
      {"TRUE", "http://c:4318", nullptr, false, "", ""},
      {"on", "http://c:4318", nullptr, true, "http://c:4318", ""},
      {"0", "http://c:4318", nullptr, true, "http://c:4318", ""},
      {nullptr, "   ", nullptr, false, "", ""},
      {nullptr, nullptr, "tok", false, "", ""},
      {nullptr, "http://c:4318", "   ", true, "http://c:4318", ""},
  };
  for (const auto& c : cases) {
    EnvScope env({{"TARVEX_RECORDER_DISABLE_OTLP", c.disable}, {"OTLP_ENDPOINT", c.endpoint}, {"OTLP_AUTH", c.auth}});
    auto t = export_target_from_env();
    ASSERT_EQ(t.has_value(), c.on) << (c.disable ? c.disable : "-") << " / " << (c.endpoint ? c.endpoint : "-");
    if (t) {
      EXPECT_EQ(t->endpoint, c.want_endpoint);
      EXPECT_EQ(t->auth, c.want_auth);
    }
  }
}

TEST(OtlpResource, OwnAttributesReplaceDetectedOnes) {
  {
    EnvScope env({{"OTEL_SERVICE_NAME", "other"},
                  {"OTEL_RESOURCE_ATTRIBUTES", "service.name=x, team = audio%20core ,service.namespace=y,bad"},
                  {"DEPLOYMENT_ENVIRONMENT", " prod "}});
    auto r = otlp::attrs(build_otel_resource().attributes());
    EXPECT_EQ(otlp::text(r, "service.name"), "tarvex-recorder");
    EXPECT_EQ(otlp::text(r, "service.namespace"), "client");
    EXPECT_EQ(otlp::text(r, "deployment.environment"), "prod");
    EXPECT_EQ(otlp::text(r, "team"), "audio core");
    EXPECT_EQ(otlp::text(r, "telemetry.sdk.language"), "cpp");
    EXPECT_NE(otlp::text(r, "telemetry.sdk.name"), "<absent>");
    EXPECT_NE(otlp::text(r, "telemetry.sdk.version"), "<absent>");
    EXPECT_EQ(r.count("bad"), 0u);
    EXPECT_EQ(build_otel_resource().attributes_size(), 7);  // no duplicate keys
  }
  {
    EnvScope env({{"DEPLOYMENT_ENVIRONMENT", "  "}});
    auto r = otlp::attrs(build_otel_resource().attributes());
    EXPECT_EQ(otlp::text(r, "deployment.environment"), "dev");
  }
}

TEST(OtlpPipelines, BuildFailuresReportOneLinePerSignalAndLeaveItOut) {
  struct Case {
    std::string endpoint;
    std::string auth;
    std::vector<std::pair<std::string, const char*>> env;
    std::vector<std::string> failing;  // in the order logs, traces, metrics
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not a url", "", {}, {"logs", "traces", "metrics"}, "invalid endpoint URL"},
      {"http://127.0.0.1:9", "", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, {"logs", "traces", "metrics"},
       "compression 'gzip' is not supported"},
      {"http://127.0.0.1:9", "", {{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd"}}, {"traces"}, "compression"},
      {"http://127.0.0.1:9", "", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}, {}, ""},
      {"http://127.0.0.1:9", "a%0D%0AX-Injected: 1", {}, {"logs", "traces", "metrics"}, "invalid value for header"},
  };
  for (const auto& c : cases) {
    EnvScope env(c.env);
    Pipelines p;
    auto lines = collect_errors({c.endpoint, c.auth}, &p);
    ASSERT_EQ(lines.size(), c.failing.size()) << c.endpoint;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("telemetry: failed to init OTLP " + c.failing[i] + " exporter: ", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(c.reason), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find(c.endpoint), std::string::npos) << "the endpoint is not repeated: " << lines[i];
    }
    auto fails = [&](const char* s) { return std::find(c.failing.begin(), c.failing.end(), s) != c.failing.end(); };
    EXPECT_EQ(p.logs == nullptr, fails("logs"));
    EXPECT_EQ(p.traces == nullptr, fails("traces"));
    EXPECT_EQ(p.metrics == nullptr, fails("metrics"));
  }
}

TEST(OtlpExport, SignalPathsHeadersAndNoEmptyMetricsRequests) {
  Collector col;
  struct Case {
    std::string suffix;
    std::string auth;
    std::string prefix;  // expected path prefix
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"/", "Bearer%20tok", "/", "Bearer tok"},
      {"/otlp", "100%", "/otlp", "100%"},
  };
  for (const auto& c : cases) {
    EnvScope env({{"OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=t1"}});
    Pipelines p;
    ASSERT_TRUE(collect_errors({col.endpoint() + c.suffix, c.auth}, &p).empty());
    auto before = col.requests().size();

    LogItem item;
    item.body = "hello";
    item.severity_number = 9;
    item.severity_text = "INFO";
    p.logs->emit(std::move(item));
    p.traces->start_span("tarvex-recorder", "check_command", {{"session_id", std::string("s1")}}, nullptr).end();
    ASSERT_TRUE(p.logs->force_flush());
    ASSERT_TRUE(p.traces->force_flush());
    ASSERT_TRUE(p.metrics->force_flush());
    // Nothing was measured: no metrics request.
    ASSERT_EQ(col.requests().size(), before + 2);

    p.metrics->register_callback([](std::vector<MeterProvider::Metric>& out) {
      MeterProvider::Metric m;
      m.set_name("test.gauge");
      m.mutable_gauge()->add_data_points()->set_as_int(7);
      out.push_back(m);
    });
    ASSERT_TRUE(p.metrics->force_flush());

    auto reqs = col.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    std::vector<std::string> paths;
    for (std::size_t i = before; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      paths.push_back(r.path);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
      ASSERT_EQ(r.headers.count("authorization"), 1u) << "sent even when empty";
      EXPECT_EQ(r.headers.at("authorization"), c.want_auth);
      EXPECT_EQ(r.headers.at("x-tenant"), "t1");
      EXPECT_EQ(r.headers.at("user-agent").rfind("tarvex-otlp-http/", 0), 0u);
      EXPECT_EQ(r.headers.count("expect"), 0u);
      EXPECT_EQ(r.headers.count("content-encoding"), 0u);
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> want = {c.prefix + "/v1/logs", c.prefix + "/v1/metrics", c.prefix + "/v1/traces"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths, want) << c.suffix;

    otlp::MetricsRequest m;
    ASSERT_TRUE(m.ParseFromString(col.requests_to(c.prefix + "/v1/metrics").back().body));
    ASSERT_EQ(m.resource_metrics_size(), 1);
    EXPECT_EQ(otlp::text(otlp::attrs(m.resource_metrics(0).resource().attributes()), "service.name"),
              "tarvex-recorder");
    EXPECT_EQ(m.resource_metrics(0).scope_metrics(0).metrics(0).name(), "test.gauge");
  }
}

TEST(OtlpExport, LogSpansSessionSpansEventsAndLogRecords) {
  Collector col;
  EnvScope env({{"DEPLOYMENT_ENVIRONMENT", "staging"},
                {"OTEL_BSP_SCHEDULE_DELAY", "600000"},
                {"OTEL_BLRP_SCHEDULE_DELAY", "600000"}});
  Pipelines p;
  ASSERT_TRUE(collect_errors({col.endpoint(), "Bearer%20tok"}, &p).empty());
  {
    ExportScope scope(p);
    {
      log::Span server(kTarget, "rpc_server_run");
      TLOG_INFO(kTarget, "RPC server ready - listening for commands...");
      {
        log::Span route(kTarget, "route_command_to_session",
                        {{"session_id", "s1"}, {"command", log::display("Pause")}});
        TLOG_WARN(kTarget, "Session s1 not found for command Pause",
                  {{"count", 3}, {"big", std::uint64_t(1) << 63}, {"ratio", 0.5}, {"ok", true}});
        TLOG_ERROR(kTarget, "Failed to send", {{"error", log::display("boom")}});
      }
      // A command span is not a child of the log span it is started in.
      otel::start_span("stop_command", {{"session_id", std::string("s1")}}).end();
    }
    TLOG_DEBUG(kTarget, "outside any span");
    TLOG_DEBUG("other_crate", "filtered out");

    // Two sessions, each a new trace, their context current on their own thread.
    for (int i = 0; i < 2; ++i) {
      std::string id = "s" + std::to_string(i);
      otel::Context ctx{otel::start_span("recording_session",
                                         {{"session_id", id}, {"checkpoint", std::string()}, {"dictation", false}},
                                         nullptr, true)};
      std::thread t([ctx = std::move(ctx), id]() mutable {
        otel::ScopedContext current(std::move(ctx));
        log::Span run(kTarget, "recording_session_run", {{"session_id", id}});
        TLOG_INFO(kTarget, "Recording session thread started for session: " + id);
        otel::start_span("pause_command", {{"session_id", id}, {"labels.count", std::int64_t{2}}}).end();
      });
      t.join();
    }
    ASSERT_TRUE(p.traces->force_flush());
    ASSERT_TRUE(p.logs->force_flush());
  }

  auto trace_reqs = col.requests_to("/v1/traces");
  ASSERT_FALSE(trace_reqs.empty());
  EXPECT_EQ(trace_reqs[0].headers["authorization"], "Bearer tok");
  auto spans = otlp::spans(trace_reqs);
  ASSERT_EQ(spans.size(), 9u);
  for (const auto& s : spans) {
    EXPECT_EQ(s.scope, "tarvex-recorder");
    EXPECT_EQ(otlp::text(s.resource, "service.name"), "tarvex-recorder");
    EXPECT_EQ(otlp::text(s.resource, "service.namespace"), "client");
    EXPECT_EQ(otlp::text(s.resource, "deployment.environment"), "staging");
    EXPECT_EQ(s.span.trace_id().size(), 16u);
    EXPECT_EQ(s.span.span_id().size(), 8u);
    EXPECT_GE(s.span.end_time_unix_nano(), s.span.start_time_unix_nano());
    EXPECT_GT(s.span.start_time_unix_nano(), 1700000000ull * 1000000000ull);
    EXPECT_EQ(s.span.kind(), otlp::Span::SPAN_KIND_INTERNAL);
  }

  const auto& server = span_named(spans, "rpc_server_run");
  const auto& route = span_named(spans, "route_command_to_session");
  const auto& stop = span_named(spans, "stop_command");
  EXPECT_TRUE(server.span.parent_span_id().empty());
  EXPECT_EQ(route.span.parent_span_id(), server.span.span_id());
  EXPECT_EQ(route.span.trace_id(), server.span.trace_id());
  EXPECT_TRUE(stop.span.parent_span_id().empty());
  EXPECT_NE(stop.span.trace_id(), server.span.trace_id());

  auto sa = otlp::attrs(server.span.attributes());
  EXPECT_EQ(otlp::text(sa, "code.file.path"), "tests/telemetry/otlp_export_test.cpp");
  EXPECT_EQ(otlp::text(sa, "code.module.name"), std::string(kTarget));
  EXPECT_GT(sa["code.line.number"].int_value(), 0);
  EXPECT_EQ(sa["thread.id"].value_case(), otlp::AnyValue::kIntValue);
  EXPECT_EQ(otlp::text(sa, "thread.name"), "<absent>") << "the test body runs on a thread spawn_thread did not start";
  EXPECT_EQ(sa["busy_ns"].value_case(), otlp::AnyValue::kIntValue);
  EXPECT_EQ(sa["idle_ns"].value_case(), otlp::AnyValue::kIntValue);
  EXPECT_GT(sa["busy_ns"].int_value(), 0);
  ASSERT_EQ(server.span.events_size(), 1);
  EXPECT_EQ(server.span.events(0).name(), "RPC server ready - listening for commands...");
  EXPECT_EQ(server.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_UNSET);

  auto ra = otlp::attrs(route.span.attributes());
  EXPECT_EQ(otlp::text(ra, "session_id"), "s1");
  EXPECT_EQ(otlp::text(ra, "command"), "Pause");
  ASSERT_EQ(route.span.events_size(), 2);
  auto warn = otlp::attrs(route.span.events(0).attributes());
  EXPECT_EQ(route.span.events(0).name(), "Session s1 not found for command Pause");
  EXPECT_EQ(warn["count"].int_value(), 3);
  EXPECT_EQ(otlp::text(warn, "big"), "9223372036854775808");
  EXPECT_EQ(warn["ratio"].double_value(), 0.5);
  EXPECT_TRUE(warn["ok"].bool_value());
  EXPECT_EQ(otlp::text(warn, "level"), "WARN");
  EXPECT_EQ(otlp::text(warn, "target"), std::string(kTarget));
  EXPECT_EQ(otlp::text(warn, "code.file.path"), "tests/telemetry/otlp_export_test.cpp");
  EXPECT_GT(warn["code.line.number"].int_value(), sa["code.line.number"].int_value());
  EXPECT_EQ(otlp::text(otlp::attrs(route.span.events(1).attributes()), "error"), "boom");
  EXPECT_EQ(route.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);

  std::set<std::string> session_traces;
  for (int i = 0; i < 2; ++i) {
    const auto& session = span_named(spans, "recording_session", static_cast<std::size_t>(i));
    const auto& run = span_named(spans, "recording_session_run", static_cast<std::size_t>(i));
    const auto& pause = span_named(spans, "pause_command", static_cast<std::size_t>(i));
    EXPECT_TRUE(session.span.parent_span_id().empty());
    EXPECT_EQ(run.span.parent_span_id(), session.span.span_id());
    EXPECT_EQ(pause.span.parent_span_id(), session.span.span_id());
    EXPECT_EQ(run.span.trace_id(), session.span.trace_id());
    auto attrs = otlp::attrs(session.span.attributes());
    EXPECT_EQ(otlp::text(attrs, "session_id"), otlp::text(otlp::attrs(run.span.attributes()), "session_id"));
    EXPECT_EQ(attrs["dictation"].value_case(), otlp::AnyValue::kBoolValue);
    EXPECT_EQ(otlp::attrs(pause.span.attributes())["labels.count"].int_value(), 2);
    EXPECT_NE(otlp::text(otlp::attrs(run.span.attributes()), "thread.name"), "main");
    session_traces.insert(session.span.trace_id());
  }
  EXPECT_EQ(session_traces.size(), 2u) << "every session span starts a new trace";
  EXPECT_EQ(session_traces.count(server.span.trace_id()), 0u);

  auto logs = otlp::logs(col.requests_to("/v1/logs"));
  ASSERT_EQ(logs.size(), 6u);
  for (const auto& l : logs) {
    EXPECT_EQ(l.scope, "");
    EXPECT_EQ(otlp::text(l.resource, "deployment.environment"), "staging");
    EXPECT_GT(l.record.time_unix_nano(), 0u);
  }
  const auto& ready = log_with_body(logs, "RPC server ready - listening for commands...");
  EXPECT_EQ(ready.record.severity_number(), 9);
  EXPECT_EQ(ready.record.severity_text(), "INFO");
  EXPECT_EQ(ready.record.span_id(), server.span.span_id());
  EXPECT_EQ(ready.record.trace_id(), server.span.trace_id());
  const auto& w = log_with_body(logs, "Session s1 not found for command Pause");
  EXPECT_EQ(w.record.severity_number(), 13);
  EXPECT_EQ(w.record.severity_text(), "WARN");
  EXPECT_EQ(w.record.span_id(), route.span.span_id());
  auto wa = otlp::attrs(w.record.attributes());
  EXPECT_EQ(wa["count"].int_value(), 3);
  EXPECT_EQ(wa.count("level"), 0u) << "log records carry the record's own fields";
  EXPECT_EQ(log_with_body(logs, "Failed to send").record.severity_number(), 17);
  const auto& outside = log_with_body(logs, "outside any span");
  EXPECT_EQ(outside.record.severity_number(), 5);
  EXPECT_TRUE(outside.record.span_id().empty());
  const auto& started = log_with_body(logs, "Recording session thread started for session: s0");
  EXPECT_EQ(started.record.span_id(), span_named(spans, "recording_session_run").span.span_id());
}

TEST(OtlpExport, FailedExportsAreDroppedAndRecordingGoesOn) {
  // Nothing listens on the port after the collector is gone.
  std::string endpoint;
  {
    Collector gone;
    endpoint = gone.endpoint();
  }
  EnvScope env({{"OTEL_EXPORTER_OTLP_TIMEOUT", "2000"}});
  Pipelines p;
  ASSERT_TRUE(collect_errors({endpoint, ""}, &p).empty());
  p.traces->start_span("tarvex-recorder", "check_command", {}, nullptr).end();
  EXPECT_FALSE(p.traces->force_flush());
  EXPECT_EQ(p.traces->stats().failed.load(), 1u);
  p.traces->start_span("tarvex-recorder", "check_command", {}, nullptr).end();
  EXPECT_FALSE(p.traces->force_flush());
  EXPECT_EQ(p.traces->stats().failed.load(), 2u);
}

namespace {

// An exporter that can be held inside send() to stand in for a collector that hangs.
class GateExporter final : public Exporter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int inside = 0;
    std::vector<std::string> bodies;
  };
  explicit GateExporter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<void> send(const std::string& body, std::chrono::milliseconds) override {
    std::unique_lock lk(s_->mu);
    ++s_->inside;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return !s_->closed; });
    --s_->inside;
    s_->bodies.push_back(body);
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

std::unique_ptr<BatchProcessor<int>> int_processor(BatchConfig c, std::shared_ptr<GateExporter::State> s) {
  auto p = BatchProcessor<int>::create("test-export", c, std::make_unique<GateExporter>(std::move(s)),
                                       [](std::vector<int>& b) { return std::to_string(b.size()); });
  if (!p) std::abort();
  return std::move(*p);
}

}  // namespace

TEST(OtlpBatch, FullQueueDropsNewItemsAndNeverWaitsForTheExporter) {
  auto s = std::make_shared<GateExporter::State>();
  s->closed = true;
  auto p = int_processor({.max_queue_size = 4, .max_export_batch_size = 2, .schedule_delay = 1ms}, s);
  ASSERT_TRUE(p->enqueue(0));
  {
    std::unique_lock lk(s->mu);
    ASSERT_TRUE(s->cv.wait_for(lk, 20s, [&] { return s->inside == 1; }));
  }
  // The exporter is stuck; the queue takes four more and refuses the rest at once.
  int accepted = 0;
  for (int i = 1; i <= 1000; ++i) accepted += p->enqueue(i) ? 1 : 0;
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(p->stats().dropped.load(), 996u);
  {
    std::lock_guard lk(s->mu);
    s->closed = false;
  }
  s->cv.notify_all();
  ASSERT_TRUE(p->force_flush());
  std::lock_guard lk(s->mu);
  int exported = 0;
  for (const auto& b : s->bodies) exported += std::stoi(b);
  EXPECT_EQ(exported, 5);
}

TEST(OtlpBatch, FullBatchesGoAtOnceAndTheRestOnFlush) {
  auto s = std::make_shared<GateExporter::State>();
  auto p = int_processor({.max_queue_size = 100, .max_export_batch_size = 3, .schedule_delay = 600s}, s);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(p->enqueue(i));
  {
    std::unique_lock lk(s->mu);
    ASSERT_TRUE(s->cv.wait_for(lk, 20s, [&] { return s->bodies.size() == 2; }));
    EXPECT_EQ(s->bodies, (std::vector<std::string>{"3", "3"}));
  }
  ASSERT_TRUE(p->force_flush());
  std::lock_guard lk(s->mu);
  EXPECT_EQ(s->bodies, (std::vector<std::string>{"3", "3", "1"}));
}

TEST(OtlpBatch, SettingsFromTheEnvironment) {
  EnvScope env({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500"},
                {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                {"OTEL_BSP_EXPORT_TIMEOUT", "x"},
                {"OTEL_BLRP_SCHEDULE_DELAY", " 40 "}});
  auto bsp = batch_config_from_env("OTEL_BSP_", 5000ms);
  EXPECT_EQ(bsp.max_queue_size, 100u);
  EXPECT_EQ(bsp.max_export_batch_size, 100u) << "a batch is never larger than the queue";
  EXPECT_EQ(bsp.schedule_delay, 250ms);
  EXPECT_EQ(bsp.export_timeout, 30000ms);
  auto blrp = batch_config_from_env("OTEL_BLRP_", 1000ms);
  EXPECT_EQ(blrp.schedule_delay, 40ms);
  EXPECT_EQ(blrp.max_queue_size, 2048u);
  EXPECT_EQ(blrp.max_export_batch_size, 512u);
}

TEST(OtlpSampling, StandardSamplers) {
  otel::SpanData sampled_parent, dropped_parent;
  sampled_parent.sampled = true;
  TraceId low{}, high{};
  low[15] = 1;
  high.fill(0xff);
  struct Case {
    const char* name;
    const char* arg;
    const otel::SpanData* parent;
    const TraceId* id;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, &high, true},
      {nullptr, nullptr, &dropped_parent, &high, false},
      {"always_off", nullptr, nullptr, &low, false},
      {"always_off", nullptr, &sampled_parent, &low, false},
      {"always_on", nullptr, &dropped_parent, &low, true},
      {"traceidratio", "0.5", nullptr, &low, true},
      {"traceidratio", "0.5", nullptr, &high, false},
      {"traceidratio", "0", nullptr, &low, false},
      {"parentbased_traceidratio", "0", &sampled_parent, &low, true},
      {"parentbased_always_off", nullptr, nullptr, &low, false},
      {"parentbased_always_off", nullptr, &sampled_parent, &low, true},
      {"no_such_sampler", nullptr, nullptr, &low, true},
  };
  for (const auto& c : cases) {
    EnvScope env({{"OTEL_TRACES_SAMPLER", c.name}, {"OTEL_TRACES_SAMPLER_ARG", c.arg}});
    EXPECT_EQ(sampler_from_env().should_sample(c.parent, *c.id), c.want)
        << (c.name ? c.name : "default") << " " << (c.arg ? c.arg : "");
  }
}

TEST(OtlpSampling, UnsampledSpansAreNotExportedNorTheirChildren) {
  Collector col;
  EnvScope env({{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}});
  Pipelines p;
  ASSERT_TRUE(collect_errors({col.endpoint(), ""}, &p).empty());
  {
    ExportScope scope(p);
    otel::Span root = otel::start_span("replay_session", {{"a", true}}, nullptr, true);
    EXPECT_FALSE(root.is_recording());
    otel::Context ctx{root};
    otel::Span child = otel::start_span("stop_command", {}, &ctx);
    EXPECT_FALSE(child.is_recording());
    child.end();
    root.end();
  }
  ASSERT_TRUE(p.traces->force_flush());
  EXPECT_TRUE(col.requests_to("/v1/traces").empty());
}

TEST(OtlpLimits, AttributeAndEventLimitsCountWhatWasDropped) {
  Collector col;
  EnvScope env({{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "2"}, {"OTEL_SPAN_EVENT_COUNT_LIMIT", "1"}});
  Pipelines p;
  ASSERT_TRUE(collect_errors({col.endpoint(), ""}, &p).empty());
  auto span = p.traces->start_span("tarvex-recorder", "label_people_command",
                                   {{"session_id", std::string("s")}, {"user_id", std::string("u")},
                                    {"labels.count", std::int64_t{3}}},
                                   nullptr);
  span.set_attribute("session_id", std::string("s2"));  // replacing stays within the limit
  span.data()->add_event({"one", 1, {}, 0});
  span.data()->add_event({"two", 2, {}, 0});
  span.end();
  span.end();
  ASSERT_TRUE(p.traces->force_flush());
  auto spans = otlp::spans(col.requests_to("/v1/traces"));
  ASSERT_EQ(spans.size(), 1u) << "end() twice exports once";
  const auto& s = spans[0].span;
  EXPECT_EQ(s.attributes_size(), 2);
  EXPECT_EQ(otlp::text(otlp::attrs(s.attributes()), "session_id"), "s2");
  EXPECT_EQ(s.dropped_attributes_count(), 1u);
  EXPECT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.dropped_events_count(), 1u);
}

TEST(OtelApi, NoOpWithoutTraceExport) {
  otel::detail::set_tracer_provider(nullptr);
  EXPECT_FALSE(otel::enabled());
  otel::Span s = otel::start_span("check_command", {{"session_id", std::string("s")}});
  EXPECT_FALSE(s.is_recording());
  EXPECT_EQ(s.data(), nullptr);
  s.set_attribute("x", true);
  s.end();
  otel::ScopedContext c(otel::Context{s});
  EXPECT_EQ(otel::current_context().span.data(), nullptr);
}

TEST(OtlpExport, LogSpanParentIsWhicheverWasEnteredLast) {
  Collector col;
  Pipelines p;
  ASSERT_TRUE(collect_errors({col.endpoint(), ""}, &p).empty());
  {
    ExportScope scope(p);
    log::Span server(kTarget, "rpc_server_run");
    otel::Span check = otel::start_span("check_command", {});
    {
      otel::ScopedContext current(otel::Context{check});
      log::Span handle(kTarget, "handle_check_request");
      TLOG_INFO(kTarget, "Performing permission checks for session: s1");
    }
    check.end();
    log::Span after(kTarget, "route_command_to_session");
  }
  ASSERT_TRUE(p.traces->force_flush());
  ASSERT_TRUE(p.logs->force_flush());
  auto spans = otlp::spans(col.requests_to("/v1/traces"));
  ASSERT_EQ(spans.size(), 4u);
  const auto& server = span_named(spans, "rpc_server_run");
  const auto& check = span_named(spans, "check_command");
  EXPECT_EQ(span_named(spans, "handle_check_request").span.parent_span_id(), check.span.span_id());
  EXPECT_EQ(span_named(spans, "route_command_to_session").span.parent_span_id(), server.span.span_id());
  auto logs = otlp::logs(col.requests_to("/v1/logs"));
  EXPECT_EQ(log_with_body(logs, "Performing permission checks for session: s1").record.span_id(),
            span_named(spans, "handle_check_request").span.span_id());
}
