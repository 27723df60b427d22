#include "telemetry/sdk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry.hpp"
#include "telemetry/otlp_http.hpp"

namespace tarvex::telemetry {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

constexpr const char* kSdkName = "tarvex-otel";
constexpr const char* kSdkLanguage = "cpp";
constexpr const char* kSdkVersion = "1.0.0";

std::mt19937_64& id_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = id_rng()();
      for (std::size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
  return id;
}

// Protobuf string fields must hold UTF-8; anything else is replaced rather than
// letting the library complain on stderr.
std::string utf8_or_replaced(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    if (c < 0x80) {
      out += s[i];
    } else if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
      len = 1;
    }
    i += len;
  }
  return out;
}

void set_any(common::AnyValue* out, const otel::AttributeValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) out->set_string_value(utf8_or_replaced(x));
        else if constexpr (std::is_same_v<X, bool>) out->set_bool_value(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) out->set_int_value(x);
        else out->set_double_value(x);
      },
      v);
}

void add_attributes(google::protobuf::RepeatedPtrField<common::KeyValue>* out,
                    const std::vector<otel::Attribute>& attributes) {
  out->Reserve(static_cast<int>(attributes.size()));
  for (const auto& a : attributes) {
    auto* kv = out->Add();
    kv->set_key(utf8_or_replaced(a.key));
    set_any(kv->mutable_value(), a.value);
  }
}

template <std::size_t N>
std::string id_bytes(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void put_resource_attribute(Resource& r, const std::string& key, const std::string& value) {
  for (auto& kv : *r.mutable_attributes()) {
    if (kv.key() == key) {
      kv.mutable_value()->set_string_value(value);
      return;
    }
  }
  auto* kv = r.add_attributes();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient percent-decoding of OTEL_RESOURCE_ATTRIBUTES values: a malformed
// sequence stays as written.
std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return is_valid_utf8(out) ? out : std::string(s);
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint64_t> env_uint(const char* name) {
  auto v = env_trimmed(name);
  if (!v) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return out;
}

std::size_t env_size(const char* name, std::size_t fallback) {
  auto v = env_uint(name);
  return v && *v > 0 ? static_cast<std::size_t>(*v) : fallback;
}

}  // namespace

TraceId random_trace_id() { return random_id<16>(); }
SpanId random_span_id() { return random_id<8>(); }

std::uint64_t unix_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Resource build_otel_resource() {
  Resource r;
  if (auto attrs = env_trimmed("OTEL_RESOURCE_ATTRIBUTES")) {
    for_each_key_value(*attrs, [&](std::string key, std::string value) {
      if (!key.empty()) put_resource_attribute(r, key, percent_decode_lenient(value));
    });
  }
  if (auto name = env_trimmed("OTEL_SERVICE_NAME")) {
    put_resource_attribute(r, "service.name", *name);
  } else {
    bool has = std::any_of(r.attributes().begin(), r.attributes().end(),
                           [](const auto& kv) { return kv.key() == "service.name"; });
    if (!has) put_resource_attribute(r, "service.name", "unknown_service");
  }
  put_resource_attribute(r, "telemetry.sdk.name", kSdkName);
  put_resource_attribute(r, "telemetry.sdk.language", kSdkLanguage);
  put_resource_attribute(r, "telemetry.sdk.version", kSdkVersion);
  put_resource_attribute(r, "service.name", "tarvex-recorder");
  put_resource_attribute(r, "service.namespace", "client");
  put_resource_attribute(r, "deployment.environment", env_trimmed("DEPLOYMENT_ENVIRONMENT").value_or("dev"));
  return r;
}

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  auto v = env_uint(name);
  return v ? std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*v, 1ull << 40))) : fallback;
}

void for_each_key_value(std::string_view list, const std::function<void(std::string key, std::string value)>& item) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    item(trim_ascii(entry.substr(0, eq)), trim_ascii(entry.substr(eq + 1)));
  }
}

BatchConfig batch_config_from_env(const std::string& prefix, std::chrono::milliseconds default_delay) {
  BatchConfig c;
  c.schedule_delay = env_millis((prefix + "SCHEDULE_DELAY").c_str(), default_delay);
  c.export_timeout = env_millis((prefix + "EXPORT_TIMEOUT").c_str(), c.export_timeout);
  c.max_queue_size = env_size((prefix + "MAX_QUEUE_SIZE").c_str(), c.max_queue_size);
  c.max_export_batch_size = env_size((prefix + "MAX_EXPORT_BATCH_SIZE").c_str(), c.max_export_batch_size);
  c.max_export_batch_size = std::min(c.max_export_batch_size, c.max_queue_size);
  return c;
}

std::string encode_spans(const Resource& resource, std::vector<FinishedSpan>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  *rs->mutable_resource() = resource;
  // Spans of one scope share a ScopeSpans, in order of first appearance.
  std::vector<std::pair<std::string, trace::ScopeSpans*>> scopes;
  for (auto& s : spans) {
    trace::ScopeSpans* ss = nullptr;
    for (auto& [name, p] : scopes)
      if (name == s.scope) ss = p;
    if (!ss) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(utf8_or_replaced(s.scope));
      scopes.emplace_back(s.scope, ss);
    }
    auto* out = ss->add_spans();
    out->set_trace_id(id_bytes(s.trace_id));
    out->set_span_id(id_bytes(s.span_id));
    if (s.parent_span_id) out->set_parent_span_id(id_bytes(*s.parent_span_id));
    out->set_flags(0x01);  // sampled: only sampled spans are exported
    out->set_name(utf8_or_replaced(s.name));
    out->set_kind(trace::Span::SPAN_KIND_INTERNAL);
    out->set_start_time_unix_nano(s.start_unix_ns);
    out->set_end_time_unix_nano(s.end_unix_ns);
    add_attributes(out->mutable_attributes(), s.attributes);
    out->set_dropped_attributes_count(s.dropped_attributes);
    for (const auto& e : s.events) {
      auto* ev = out->add_events();
      ev->set_time_unix_nano(e.time_unix_ns);
      ev->set_name(utf8_or_replaced(e.name));
      add_attributes(ev->mutable_attributes(), e.attributes);
      ev->set_dropped_attributes_count(e.dropped_attributes);
    }
    out->set_dropped_events_count(s.dropped_events);
    if (s.error) {
      out->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
      out->mutable_status()->set_message(utf8_or_replaced(s.status_message));
    }
  }
  return req.SerializeAsString();
}

std::string encode_logs(const Resource& resource, std::vector<LogItem>& items) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  *rl->mutable_resource() = resource;
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope();  // the log bridge's logger has an empty scope name
  for (auto& it : items) {
    auto* out = sl->add_log_records();
    out->set_time_unix_nano(it.time_unix_ns);
    out->set_observed_time_unix_nano(it.time_unix_ns);
    out->set_severity_number(static_cast<logs::SeverityNumber>(it.severity_number));
    out->set_severity_text(it.severity_text);
    out->mutable_body()->set_string_value(utf8_or_replaced(it.body));
    add_attributes(out->mutable_attributes(), it.attributes);
    if (it.span) {
      out->set_trace_id(id_bytes(it.span->first));
      out->set_span_id(id_bytes(it.span->second));
      out->set_flags(it.sampled ? 0x01 : 0x00);
    }
  }
  return req.SerializeAsString();
}

std::string encode_metrics(const Resource& resource, std::vector<metrics::Metric>& ms) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  *rm->mutable_resource() = resource;
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("tarvex-recorder");
  for (auto& m : ms) *sm->add_metrics() = std::move(m);
  return req.SerializeAsString();
}

SpanLimits span_limits_from_env() {
  SpanLimits l;
  std::size_t general = env_size("OTEL_ATTRIBUTE_COUNT_LIMIT", l.attributes);
  l.attributes = env_size("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", general);
  l.events = env_size("OTEL_SPAN_EVENT_COUNT_LIMIT", l.events);
  l.event_attributes = env_size("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", general);
  return l;
}

bool Sampler::should_sample(const otel::SpanData* parent, const TraceId& trace_id) const {
  if (parent_based && parent) return parent->sampled;
  switch (root) {
    case Root::AlwaysOn: return true;
    case Root::AlwaysOff: return false;
    case Root::Ratio: {
      if (ratio >= 1.0) return true;
      if (!(ratio > 0.0)) return false;
      std::uint64_t v = 0;
      for (std::size_t i = 8; i < 16; ++i) v = (v << 8) | trace_id[i];
      return static_cast<double>(v >> 1) < ratio * 9223372036854775808.0;  // 2^63
    }
  }
  return true;
}

Sampler sampler_from_env() {
  Sampler s;
  auto name = env_trimmed("OTEL_TRACES_SAMPLER");
  std::string n = name ? *name : "parentbased_always_on";
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double ratio = 1.0;
  if (auto arg = env_trimmed("OTEL_TRACES_SAMPLER_ARG")) {
    char* end = nullptr;
    double d = std::strtod(arg->c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d) && d >= 0.0 && d <= 1.0) ratio = d;
  }
  if (n == "always_on") s = {Sampler::Root::AlwaysOn, false, 1.0};
  else if (n == "always_off") s = {Sampler::Root::AlwaysOff, false, 1.0};
  else if (n == "traceidratio") s = {Sampler::Root::Ratio, false, ratio};
  else if (n == "parentbased_always_off") s = {Sampler::Root::AlwaysOff, true, 1.0};
  else if (n == "parentbased_traceidratio") s = {Sampler::Root::Ratio, true, ratio};
  return s;
}

TracerProvider::TracerProvider(Resource resource, Sampler sampler, SpanLimits limits,
                               std::unique_ptr<BatchProcessor<FinishedSpan>> processor)
    : resource_(std::move(resource)), sampler_(sampler), limits_(limits), processor_(std::move(processor)) {}

otel::Span TracerProvider::start_span(std::string_view scope, std::string_view name,
                                      std::vector<otel::Attribute> attributes,
                                      const std::shared_ptr<otel::SpanData>& parent) {
  auto d = std::make_shared<otel::SpanData>();
  d->trace_id = parent ? parent->trace_id : random_trace_id();
  d->span_id = random_span_id();
  d->sampled = sampler_.should_sample(parent.get(), d->trace_id);
  if (!d->sampled) return otel::Span(std::move(d));
  d->provider = this;
  auto& f = d->data;
  f.trace_id = d->trace_id;
  f.span_id = d->span_id;
  if (parent) f.parent_span_id = parent->span_id;
  f.scope = std::string(scope);
  f.name = std::string(name);
  f.start_unix_ns = unix_now_ns();
  for (auto& a : attributes) d->set_attribute(std::move(a.key), std::move(a.value));
  return otel::Span(std::move(d));
}

void TracerProvider::on_end(FinishedSpan span) { processor_->enqueue(std::move(span)); }

Result<void> TracerProvider::force_flush(std::optional<std::chrono::milliseconds> limit) {
  return processor_->force_flush(limit);
}

LoggerProvider::LoggerProvider(Resource resource, std::unique_ptr<BatchProcessor<LogItem>> processor)
    : resource_(std::move(resource)), processor_(std::move(processor)) {}

void LoggerProvider::emit(LogItem item) { processor_->enqueue(std::move(item)); }

Result<void> LoggerProvider::force_flush(std::optional<std::chrono::milliseconds> limit) {
  return processor_->force_flush(limit);
}

MeterProvider::MeterProvider(Resource resource, std::unique_ptr<Exporter> exporter,
                             std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
    : resource_(std::move(resource)), exporter_(std::move(exporter)), interval_(interval), timeout_(timeout) {}

Result<std::unique_ptr<MeterProvider>> MeterProvider::create(Resource resource, std::unique_ptr<Exporter> exporter,
                                                              std::chrono::milliseconds interval,
                                                              std::chrono::milliseconds timeout) {
  if (interval.count() <= 0) interval = std::chrono::seconds(60);
  std::unique_ptr<MeterProvider> p(new MeterProvider(std::move(resource), std::move(exporter), interval, timeout));
  auto t = spawn_thread("otel-metric-reader", [raw = p.get()] { raw->run(); });
  if (!t) return fail("failed to start metrics reader thread: " + t.error());
  p->thread_ = std::move(*t);
  return p;
}

MeterProvider::~MeterProvider() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  if (thread_.joinable()) (void)thread_.join();
}

void MeterProvider::register_callback(Callback callback) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(callback));
}

Result<void> MeterProvider::force_flush() {
  std::unique_lock lk(mu_);
  std::uint64_t mine = ++flush_requested_;
  std::uint64_t failed_before = stats_.failed.load();
  work_cv_.notify_one();
  bool done =
      done_cv_.wait_for(lk, timeout_ * 2 + std::chrono::seconds(1), [&] { return stop_ || flush_done_ >= mine; });
  if (!done) return fail("flush timed out");
  if (stats_.failed.load() != failed_before) return fail("export failed during flush");
  return {};
}

void MeterProvider::run() {
  std::unique_lock lk(mu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    work_cv_.wait_until(lk, next, [&] { return stop_ || flush_requested_ > flush_done_; });
    if (stop_) return;
    std::uint64_t flushing = flush_requested_;
    if (std::chrono::steady_clock::now() >= next) next = std::chrono::steady_clock::now() + interval_;
    lk.unlock();
    collect_and_export();
    lk.lock();
    if (flushing > flush_done_) {
      flush_done_ = flushing;
      done_cv_.notify_all();
    }
  }
}

void MeterProvider::collect_and_export() {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lk(mu_);
    callbacks = callbacks_;
  }
  std::vector<Metric> collected;
  for (auto& cb : callbacks) cb(collected);
  if (collected.empty()) return;
  auto r = exporter_->send(encode_metrics(resource_, collected), timeout_);
  (r ? stats_.sent : stats_.failed).fetch_add(1, std::memory_order_relaxed);
}

std::optional<ExportTarget> export_target_from_env() {
  if (auto off = env_trimmed("TARVEX_RECORDER_DISABLE_OTLP")) {
    std::string v = *off;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "true" || v == "yes" || v == "1") return std::nullopt;
  }
  auto endpoint = env_trimmed("OTLP_ENDPOINT");
  if (!endpoint) return std::nullopt;
  return ExportTarget{*endpoint, env_trimmed("OTLP_AUTH").value_or("")};
}

Pipelines build_pipelines(const ExportTarget& target, const std::function<void(const std::string&)>& error_line) {
  Pipelines out;
  auto report = [&](const char* signal, const Error& e) {
    error_line(fmt::format("telemetry: failed to init OTLP {} exporter: {}", signal, e.message()));
  };

  {
    auto resource = build_otel_resource();
    auto exporter = build_http_exporter(http_exporter_config(Signal::Logs, target.endpoint, target.auth));
    if (!exporter) {
      report("logs", exporter.error());
    } else {
      auto processor = BatchProcessor<LogItem>::create(
          "otel-log-export", batch_config_from_env("OTEL_BLRP_", std::chrono::milliseconds(1000)),
          std::move(*exporter), [resource](std::vector<LogItem>& b) { return encode_logs(resource, b); });
      if (!processor) report("logs", processor.error());
      else out.logs = std::make_unique<LoggerProvider>(resource, std::move(*processor));
    }
  }
  {
    auto resource = build_otel_resource();
    auto exporter = build_http_exporter(http_exporter_config(Signal::Traces, target.endpoint, target.auth));
    if (!exporter) {
      report("traces", exporter.error());
    } else {
      auto processor = BatchProcessor<FinishedSpan>::create(
          "otel-span-export", batch_config_from_env("OTEL_BSP_", std::chrono::milliseconds(5000)),
          std::move(*exporter), [resource](std::vector<FinishedSpan>& b) { return encode_spans(resource, b); });
      if (!processor) report("traces", processor.error());
      else
        out.traces = std::make_unique<TracerProvider>(resource, sampler_from_env(), span_limits_from_env(),
                                                      std::move(*processor));
    }
  }
  {
    auto resource = build_otel_resource();
    auto exporter = build_http_exporter(http_exporter_config(Signal::Metrics, target.endpoint, target.auth));
    if (!exporter) {
      report("metrics", exporter.error());
    } else {
      auto provider = MeterProvider::create(resource, std::move(*exporter),
                                            env_millis("OTEL_METRIC_EXPORT_INTERVAL", std::chrono::seconds(60)),
                                            env_millis("OTEL_METRIC_EXPORT_TIMEOUT", std::chrono::seconds(30)));
      if (!provider) report("metrics", provider.error());
      else out.metrics = std::move(*provider);
    }
  }
  return out;
}

}  // namespace tarvex::telemetry

namespace tarvex::otel {

void SpanData::set_attribute(std::string key, AttributeValue value) {
  if (!provider) return;
  std::lock_guard lk(mu);
  if (ended) return;
  for (auto& a : data.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  if (data.attributes.size() >= provider->limits().attributes) {
    ++data.dropped_attributes;
    return;
  }
  data.attributes.push_back({std::move(key), std::move(value)});
}

void SpanData::add_event(telemetry::SpanEvent event) {
  if (!provider) return;
  std::lock_guard lk(mu);
  if (ended) return;
  if (data.events.size() >= provider->limits().events) {
    ++data.dropped_events;
    return;
  }
  std::size_t limit = provider->limits().event_attributes;
  if (event.attributes.size() > limit) {
    event.dropped_attributes += static_cast<std::uint32_t>(event.attributes.size() - limit);
    event.attributes.resize(limit);
  }
  data.events.push_back(std::move(event));
}

void SpanData::set_error() {
  if (!provider) return;
  std::lock_guard lk(mu);
  data.error = true;
}

void SpanData::end() {
  if (!provider) return;
  telemetry::FinishedSpan finished;
  {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    finished = std::move(data);
  }
  finished.end_unix_ns = telemetry::unix_now_ns();
  provider->on_end(std::move(finished));
}

}  // namespace tarvex::otel
