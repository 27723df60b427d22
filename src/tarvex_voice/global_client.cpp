#include "tarvex_voice/global_client.hpp"

#include <optional>

#include "telemetry.hpp"

namespace tarvex {
namespace {

std::optional<std::string> url_variable(const char* name) {
  auto value = env_utf8(name);
  if (!value) return std::nullopt;
  std::string_view v = trim_unicode(*value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::string> voice_grpc_url_from_env() {
  auto url = url_variable("TARVEX_VOICE_GRPC_URL");
  if (!url) url = url_variable("TARVEX_VOICE_API_URL");
  if (!url) return fail(kMissingVoiceUrl);
  if (url->find("://") == std::string::npos) return "http://" + *url;
  return std::move(*url);
}

}  // namespace tarvex
