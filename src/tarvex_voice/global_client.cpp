#include "tarvex_voice/global_client.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "telemetry.hpp"

namespace tarvex {
namespace {

std::optional<std::string> url_from(const char* key) {
  const char* raw = std::getenv(key);
  if (!raw || !is_valid_utf8(raw)) return std::nullopt;
  std::string_view v(raw);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && (std::isspace(static_cast<unsigned char>(v.back())) || v.back() == '/')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::string> voice_grpc_url_from_env() {
  auto url = url_from("TARVEX_VOICE_GRPC_URL");
  if (!url) url = url_from("TARVEX_VOICE_API_URL");
  if (!url) return fail(kMissingVoiceUrl);
  if (url->find("://") == std::string::npos) return "http://" + *url;
  return *url;
}

}  // namespace tarvex
