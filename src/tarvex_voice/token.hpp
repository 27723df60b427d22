#pragma once
// The speech service token: the one a command configures, or a ready one
// from TARVEX_VOICE_TOKEN.
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarvex {

// A configured token that is not blank wins (trimmed), then a TARVEX_VOICE_TOKEN
// that is not blank (as stored). Reads the environment on every call.
Result<std::string> voice_token_resolve(const std::optional<std::string>& configured, std::string_view subject);

}  // namespace tarvex
