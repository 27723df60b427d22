#pragma once
// The speech service token: the one a command configures, a ready one from
// TARVEX_VOICE_TOKEN, or a JWT signed here with JWT_SECRET_KEY; and its check
// before it goes into call metadata.
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarvex {

inline constexpr const char* kInvalidTokenMetadata = "Invalid JWT token for gRPC metadata";

// A configured token that is not blank wins (trimmed), then a TARVEX_VOICE_TOKEN
// that is not blank (as stored); otherwise a new HS256/384/512 JWT for
// `subject`. Reads the environment and the wall clock on every call.
Result<std::string> voice_token_resolve(const std::optional<std::string>& configured, std::string_view subject);

// The token as the value of the "token" metadata entry. Only printable ASCII
// (0x20-0x7E) passes: gRPC refuses any other byte in a metadata value by
// aborting the process.
Result<std::string> check_token_metadata(std::string_view token);

}  // namespace tarvex
