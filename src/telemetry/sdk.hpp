#pragma once
// The small OpenTelemetry SDK behind the OTLP export: ids, resource, spans,
// batch queues with one export thread each, and the three providers.
// Recording threads only enqueue; every HTTP request is made on an export thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "otel.hpp"
#include "result.hpp"
#include "thread.hpp"

namespace tarvex::telemetry {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Random, never all-zero ids.
TraceId random_trace_id();
SpanId random_span_id();
std::uint64_t unix_now_ns();

using Resource = opentelemetry::proto::resource::v1::Resource;

// Standard detection (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME, telemetry.sdk.*),
// then service.name, service.namespace and deployment.environment of our own.
Resource build_otel_resource();

// Sends one encoded request body.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Result<void> send(const std::string& body, std::chrono::milliseconds max_time) = 0;
};

struct BatchConfig {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};
// prefix "OTEL_BSP_" or "OTEL_BLRP_"; unset or unparsable values keep the defaults.
BatchConfig batch_config_from_env(const std::string& prefix, std::chrono::milliseconds default_delay);

// Milliseconds from an environment variable, or `fallback` when unset or not a number.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback);

// Calls `item(key, value)` for each "key=value" entry of a comma-separated
// list, both trimmed of ASCII whitespace; entries without '=' are skipped.
void for_each_key_value(std::string_view list, const std::function<void(std::string key, std::string value)>& item);

struct ExportStats {
  std::atomic<std::uint64_t> dropped{0};  // items refused because the queue was full
  std::atomic<std::uint64_t> sent{0};     // requests that succeeded
  std::atomic<std::uint64_t> failed{0};   // requests that failed (their items are lost)
};

// A bounded queue drained by its own export thread. enqueue never waits for
// the exporter: when the queue is full the item is dropped.
template <class Item>
class BatchProcessor {
 public:
  using Encode = std::function<std::string(std::vector<Item>&)>;

  static Result<std::unique_ptr<BatchProcessor>> create(std::string thread_name, BatchConfig config,
                                                        std::unique_ptr<Exporter> exporter, Encode encode) {
    std::unique_ptr<BatchProcessor> p(new BatchProcessor(config, std::move(exporter), std::move(encode)));
    auto t = spawn_thread(std::move(thread_name), [raw = p.get()] { raw->run(); });
    if (!t) return fail("failed to start export thread: " + t.error());
    p->thread_ = std::move(*t);
    return p;
  }

  ~BatchProcessor() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
  }

  bool enqueue(Item item) {
    std::size_t size;
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= config_.max_queue_size) {
        stats_.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(std::move(item));
      size = queue_.size();
    }
    // The worker waits either for a first item or for a full batch.
    if (size == 1 || size == config_.max_export_batch_size) work_cv_.notify_one();
    return true;
  }

  // Exports everything queued now and waits for the result, at most `limit`
  // (by default as long as the export time-out allows).
  Result<void> force_flush(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock lk(mu_);
    std::uint64_t mine = ++flush_requested_;
    std::uint64_t failed_before = stats_.failed.load();
    work_cv_.notify_one();
    const auto wait = limit ? *limit : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           config_.export_timeout * 2 + std::chrono::seconds(1));
    bool done = done_cv_.wait_for(lk, wait, [&] { return stop_ || flush_done_ >= mine; });
    if (!done) return fail("flush timed out");
    if (stats_.failed.load() != failed_before) return fail("export failed during flush");
    return {};
  }

  const ExportStats& stats() const { return stats_; }
  const BatchConfig& config() const { return config_; }

 private:
  BatchProcessor(BatchConfig config, std::unique_ptr<Exporter> exporter, Encode encode)
      : config_(config), exporter_(std::move(exporter)), encode_(std::move(encode)) {}

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [&] { return stop_ || flush_requested_ > flush_done_ || !queue_.empty(); });
      if (!stop_ && flush_requested_ == flush_done_ && queue_.size() < config_.max_export_batch_size) {
        auto deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
        work_cv_.wait_until(lk, deadline, [&] {
          return stop_ || flush_requested_ > flush_done_ || queue_.size() >= config_.max_export_batch_size;
        });
      }
      if (stop_) return;
      std::uint64_t flushing = flush_requested_;
      do {
        std::vector<Item> batch;
        std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lk.unlock();
        if (!batch.empty()) export_batch(batch);
        lk.lock();
        if (stop_) return;
      } while (flushing > flush_done_ && !queue_.empty());
      if (flushing > flush_done_) {
        flush_done_ = flushing;
        done_cv_.notify_all();
      }
    }
  }

  void export_batch(std::vector<Item>& batch) {
    std::string body = encode_(batch);
    auto r = exporter_->send(body, config_.export_timeout);
    (r ? stats_.sent : stats_.failed).fetch_add(1, std::memory_order_relaxed);
  }

  BatchConfig config_;
  std::unique_ptr<Exporter> exporter_;
  Encode encode_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  ExportStats stats_;
  JoinHandle<void> thread_;
};

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_ns = 0;
  std::vector<otel::Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
};

// An ended span, handed to the span export thread.
struct FinishedSpan {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  std::string scope;
  std::string name;
  std::uint64_t start_unix_ns = 0;
  std::uint64_t end_unix_ns = 0;
  std::vector<otel::Attribute> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  bool error = false;
  std::string status_message;
};

// One log record, handed to the log export thread.
struct LogItem {
  std::uint64_t time_unix_ns = 0;
  int severity_number = 0;
  const char* severity_text = "";
  std::string body;
  std::vector<otel::Attribute> attributes;
  std::optional<std::pair<TraceId, SpanId>> span;
  bool sampled = false;
};

// Request bodies (serialized ExportTraceServiceRequest / ExportLogsServiceRequest).
std::string encode_spans(const Resource& resource, std::vector<FinishedSpan>& spans);
std::string encode_logs(const Resource& resource, std::vector<LogItem>& logs);
std::string encode_metrics(const Resource& resource,
                           std::vector<opentelemetry::proto::metrics::v1::Metric>& metrics);

struct SpanLimits {
  std::size_t attributes = 128;
  std::size_t events = 128;
  std::size_t event_attributes = 128;
};
SpanLimits span_limits_from_env();

// The standard samplers; the default is parentbased_always_on.
struct Sampler {
  enum class Root { AlwaysOn, AlwaysOff, Ratio };
  Root root = Root::AlwaysOn;
  bool parent_based = true;
  double ratio = 1.0;
  bool should_sample(const otel::SpanData* parent, const TraceId& trace_id) const;
};
Sampler sampler_from_env();

class TracerProvider {
 public:
  TracerProvider(Resource resource, Sampler sampler, SpanLimits limits,
                 std::unique_ptr<BatchProcessor<FinishedSpan>> processor);

  // `parent` null: a new trace.
  otel::Span start_span(std::string_view scope, std::string_view name, std::vector<otel::Attribute> attributes,
                        const std::shared_ptr<otel::SpanData>& parent);
  void on_end(FinishedSpan span);
  Result<void> force_flush(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  const SpanLimits& limits() const { return limits_; }
  const ExportStats& stats() const { return processor_->stats(); }

 private:
  Resource resource_;
  Sampler sampler_;
  SpanLimits limits_;
  std::unique_ptr<BatchProcessor<FinishedSpan>> processor_;
};

class LoggerProvider {
 public:
  LoggerProvider(Resource resource, std::unique_ptr<BatchProcessor<LogItem>> processor);
  void emit(LogItem item);
  Result<void> force_flush(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  const ExportStats& stats() const { return processor_->stats(); }

 private:
  Resource resource_;
  std::unique_ptr<BatchProcessor<LogItem>> processor_;
};

// A periodic reader on its own thread. Metrics come from registered callbacks;
// a collection that yields none sends no request.
class MeterProvider {
 public:
  using Metric = opentelemetry::proto::metrics::v1::Metric;
  using Callback = std::function<void(std::vector<Metric>&)>;

  static Result<std::unique_ptr<MeterProvider>> create(Resource resource, std::unique_ptr<Exporter> exporter,
                                                       std::chrono::milliseconds interval,
                                                       std::chrono::milliseconds timeout);
  ~MeterProvider();
  void register_callback(Callback callback);
  Result<void> force_flush();
  const ExportStats& stats() const { return stats_; }

 private:
  MeterProvider(Resource resource, std::unique_ptr<Exporter> exporter, std::chrono::milliseconds interval,
                std::chrono::milliseconds timeout);
  void run();
  void collect_and_export();

  Resource resource_;
  std::unique_ptr<Exporter> exporter_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<Callback> callbacks_;
  bool stop_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  ExportStats stats_;
  JoinHandle<void> thread_;
};

// Where to export, from TARVEX_RECORDER_DISABLE_OTLP, OTLP_ENDPOINT and OTLP_AUTH;
// nullopt when export is off.
struct ExportTarget {
  std::string endpoint;
  std::string auth;
};
std::optional<ExportTarget> export_target_from_env();

struct Pipelines {
  std::unique_ptr<LoggerProvider> logs;
  std::unique_ptr<TracerProvider> traces;
  std::unique_ptr<MeterProvider> metrics;
};
// Builds the three pipelines, each on its own; a failed one is left out and its
// "telemetry: failed to init OTLP ... exporter: " line goes to `error_line`.
Pipelines build_pipelines(const ExportTarget& target, const std::function<void(const std::string&)>& error_line);

}  // namespace tarvex::telemetry

namespace tarvex::otel {

// Shared by the copies of one Span. The export data is only touched under `mu`;
// ids and the sampling decision never change after the start.
struct SpanData {
  telemetry::TracerProvider* provider = nullptr;  // null: not recorded
  telemetry::TraceId trace_id{};
  telemetry::SpanId span_id{};
  bool sampled = false;
  std::uint64_t seq = 0;  // see detail::next_seq

  std::mutex mu;
  bool ended = false;
  telemetry::FinishedSpan data;

  SpanData() = default;
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;
  ~SpanData() { end(); }

  void set_attribute(std::string key, AttributeValue value);
  void add_event(telemetry::SpanEvent event);
  void set_error();
  void end();
};

}  // namespace tarvex::otel
