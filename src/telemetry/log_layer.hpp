#pragma once
// Turns the records and spans that pass the log filter into OpenTelemetry log
// records (when the logs pipeline exists) and spans with events (when the
// traces pipeline exists).
#include "logging.hpp"
#include "telemetry/sdk.hpp"

namespace tarvex::telemetry {

class ExportLayer final : public log::Layer {
 public:
  // Either provider may be null; both must outlive the layer.
  ExportLayer(LoggerProvider* logs, TracerProvider* traces) : logs_(logs), traces_(traces) {}

  std::shared_ptr<void> span_entered(log::Level level, std::string_view target, std::string_view name,
                                     log::Fields fields, const std::source_location& loc, void* enclosing) override;
  void span_exited(void* state) override;
  void record(log::Level level, std::string_view target, std::string_view message, log::Fields fields,
              const std::source_location& loc, void* span) override;

 private:
  LoggerProvider* logs_;
  TracerProvider* traces_;
};

// The source path relative to the project root (as the code attributes show it).
std::string_view source_path(const char* file);

}  // namespace tarvex::telemetry
