#pragma once
// Where the speech service is and the one process-wide client of it.
#include <string>

#include "result.hpp"

namespace tarvex {

inline constexpr const char* kMissingVoiceUrl =
    "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)";

// The service URL from TARVEX_VOICE_GRPC_URL, else TARVEX_VOICE_API_URL:
// trimmed, trailing slashes removed, "http://" put in front when it names no
// scheme. Read anew on every call.
Result<std::string> voice_grpc_url_from_env();

}  // namespace tarvex
