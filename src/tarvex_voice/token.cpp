#include "tarvex_voice/token.hpp"

#include <cctype>
#include <cstdlib>

namespace tarvex {
namespace {

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

}  // namespace

Result<std::string> voice_token_resolve(const std::optional<std::string>& configured, std::string_view) {
  if (configured && !trim(*configured).empty()) return std::string(trim(*configured));
  if (const char* ready = std::getenv("TARVEX_VOICE_TOKEN"); ready && !trim(ready).empty()) return std::string(ready);
  return fail("Missing JWT_SECRET_KEY (required to sign Tarvex Voice token)");
}

}  // namespace tarvex
