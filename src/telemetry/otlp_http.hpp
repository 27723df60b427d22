#pragma once
// OTLP/HTTP exporter: protobuf bodies POSTed with libcurl.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "telemetry/sdk.hpp"

namespace tarvex::telemetry {

enum class Signal { Logs, Traces, Metrics };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpExporterConfig {
  std::string url;
  Headers headers;  // in sending order, names unique (case-insensitive)
  std::chrono::milliseconds timeout{10000};
  std::string compression;  // empty: none requested
};

// The endpoint with the signal path appended as text, the headers (content type,
// Authorization, then OTEL_EXPORTER_OTLP_[SIGNAL_]HEADERS), time-out and
// compression from the standard variables.
HttpExporterConfig http_exporter_config(Signal signal, const std::string& endpoint, const std::string& auth);

// Percent-decodes an Authorization value; a malformed "%" sequence or a decoded
// run that is not UTF-8 leaves the value unchanged.
std::string decode_auth_value(std::string_view value);

// "name=value,name2=value2" with percent-encoded values; malformed entries are skipped.
Headers parse_header_list(std::string_view text);

// Fails on a URL that does not parse, a requested compression, or a header
// value that cannot be sent.
Result<std::unique_ptr<Exporter>> build_http_exporter(const HttpExporterConfig& config);

}  // namespace tarvex::telemetry
