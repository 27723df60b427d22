#include "telemetry.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "logging.hpp"
#include "otel.hpp"
#include "telemetry/log_layer.hpp"
#include "telemetry/sdk.hpp"

namespace tarvex {
namespace {

// Set once by init_telemetry on the main thread before any other thread
// exists; afterwards only read. Never destroyed.
telemetry::LoggerProvider* LOGGER_PROVIDER = nullptr;
telemetry::TracerProvider* TRACER_PROVIDER = nullptr;
telemetry::MeterProvider* METER_PROVIDER = nullptr;

void write_stderr_line(const std::string& text) { log::write_line(text); }

}  // namespace

void init_telemetry(const std::optional<std::string>& level) {
  load_env_file();
  const char* nc = std::getenv("NO_COLOR");
  bool ansi = !(nc && *nc && is_valid_utf8(nc));
  log::install({log::level_directive(level.value_or("info")), ansi});

  if (auto target = telemetry::export_target_from_env()) {
    auto pipelines = telemetry::build_pipelines(*target, write_stderr_line);
    LOGGER_PROVIDER = pipelines.logs.release();
    TRACER_PROVIDER = pipelines.traces.release();
    METER_PROVIDER = pipelines.metrics.release();
    if (TRACER_PROVIDER) otel::detail::set_tracer_provider(TRACER_PROVIDER);
  }
  if (LOGGER_PROVIDER || TRACER_PROVIDER) log::set_layer(new telemetry::ExportLayer(LOGGER_PROVIDER, TRACER_PROVIDER));
}

namespace {
// A collector that does not answer must not hold an abort or the exit for long.
constexpr std::chrono::milliseconds kLastFlushLimit{1000};
}  // namespace

void flush_telemetry() {
  if (TRACER_PROVIDER) (void)TRACER_PROVIDER->force_flush();
  // The ERROR record the caller has just written is what tells why it aborts.
  if (LOGGER_PROVIDER) (void)LOGGER_PROVIDER->force_flush(kLastFlushLimit);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void flush_telemetry_at_exit() {
  if (TRACER_PROVIDER) (void)TRACER_PROVIDER->force_flush(kLastFlushLimit);
  if (LOGGER_PROVIDER) (void)LOGGER_PROVIDER->force_flush(kLastFlushLimit);
}

telemetry::LoggerProvider* logger_provider() { return LOGGER_PROVIDER; }
telemetry::TracerProvider* tracer_provider() { return TRACER_PROVIDER; }
telemetry::MeterProvider* meter_provider() { return METER_PROVIDER; }

}  // namespace tarvex
