#include "telemetry/otlp_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "telemetry.hpp"

namespace tarvex::telemetry {
namespace {

constexpr const char* kUserAgent = "tarvex-otlp-http/1.0.0";

const char* signal_path(Signal s) {
  switch (s) {
    case Signal::Logs: return "/v1/logs";
    case Signal::Traces: return "/v1/traces";
    case Signal::Metrics: return "/v1/metrics";
  }
  return "";
}

const char* signal_infix(Signal s) {
  switch (s) {
    case Signal::Logs: return "LOGS";
    case Signal::Traces: return "TRACES";
    case Signal::Metrics: return "METRICS";
  }
  return "";
}

// The signal's own variable when set, else the general one.
std::optional<std::string> signal_env(Signal s, const char* suffix) {
  if (auto v = env_trimmed(fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signal_infix(s), suffix).c_str())) return v;
  return env_trimmed(fmt::format("OTEL_EXPORTER_OTLP_{}", suffix).c_str());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// CR, LF or NUL in a value would end the header early (or inject another).
bool sendable_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void put_header(Headers& h, std::string name, std::string value) {
  for (auto& [n, v] : h) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  h.emplace_back(std::move(name), std::move(value));
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

class OtlpHttpExporter final : public Exporter {
 public:
  OtlpHttpExporter(CURL* curl, curl_slist* headers, std::chrono::milliseconds timeout)
      : curl_(curl), headers_(headers), timeout_(timeout) {}
  ~OtlpHttpExporter() override {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }

  Result<void> send(const std::string& body, std::chrono::milliseconds max_time) override {
    long ms = static_cast<long>(std::max<std::int64_t>(1, std::min(timeout_, max_time).count()));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    error_[0] = '\0';
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) return fail(error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return fail(fmt::format("collector answered HTTP status {}", status));
    return {};
  }

  char* error_buffer() { return error_; }

 private:
  CURL* curl_;
  curl_slist* headers_;
  std::chrono::milliseconds timeout_;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::string decode_auth_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::string run;  // consecutive decoded bytes
  auto close_run = [&]() -> bool {
    if (run.empty()) return true;
    if (!is_valid_utf8(run)) return false;
    out += run;
    run.clear();
    return true;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      if (i + 2 >= value.size()) return std::string(value);
      int h = hex_digit(value[i + 1]), l = hex_digit(value[i + 2]);
      if (h < 0 || l < 0) return std::string(value);
      run += static_cast<char>(h * 16 + l);
      i += 2;
      continue;
    }
    if (!close_run()) return std::string(value);
    out += value[i];
  }
  if (!close_run()) return std::string(value);
  return out;
}

Headers parse_header_list(std::string_view text) {
  Headers out;
  for_each_key_value(text, [&](std::string name, std::string value) {
    value = decode_auth_value(value);
    if (is_token(name) && sendable_value(value)) put_header(out, std::move(name), std::move(value));
  });
  return out;
}

HttpExporterConfig http_exporter_config(Signal signal, const std::string& endpoint, const std::string& auth) {
  HttpExporterConfig c;
  c.url = endpoint + signal_path(signal);
  c.headers.emplace_back("Content-Type", "application/x-protobuf");
  c.headers.emplace_back("Authorization", decode_auth_value(auth));
  if (auto extra = signal_env(signal, "HEADERS")) {
    for (auto& [n, v] : parse_header_list(*extra)) {
      if (iequals(n, "Content-Type")) continue;
      put_header(c.headers, n, v);
    }
  }
  c.timeout = env_millis(fmt::format("OTEL_EXPORTER_OTLP_{}_TIMEOUT", signal_infix(signal)).c_str(),
                         env_millis("OTEL_EXPORTER_OTLP_TIMEOUT", std::chrono::milliseconds(10000)));
  c.compression = signal_env(signal, "COMPRESSION").value_or("");
  return c;
}

Result<std::unique_ptr<Exporter>> build_http_exporter(const HttpExporterConfig& config) {
  std::string compression = config.compression;
  for (auto& ch : compression) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!compression.empty() && compression != "none")
    return fail(fmt::format("compression '{}' is not supported: export bodies are sent uncompressed",
                            config.compression));

  ensure_curl_global();
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, config.url.c_str(), 0);
  curl_url_cleanup(u);
  // The URL itself is not repeated: it may carry credentials.
  if (uc != CURLUE_OK) return fail(fmt::format("invalid endpoint URL: {}", curl_url_strerror(uc)));

  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* n = curl_slist_append(headers, line.c_str());
    if (!n) return false;
    headers = n;
    return true;
  };
  for (const auto& [name, value] : config.headers) {
    if (!sendable_value(value)) {
      curl_slist_free_all(headers);
      return fail(fmt::format("invalid value for header {}", name));
    }
    // "Name;" is how libcurl sends a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      curl_slist_free_all(headers);
      return fail("out of memory");
    }
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!add("Expect:")) {
    curl_slist_free_all(headers);
    return fail("out of memory");
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    curl_slist_free_all(headers);
    return fail("failed to create HTTP client");
  }
  auto exporter = std::make_unique<OtlpHttpExporter>(curl, headers, config.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, config.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exporter->error_buffer());
  return std::unique_ptr<Exporter>(std::move(exporter));
}

}  // namespace tarvex::telemetry
