#pragma once
// Accessibility (ApplicationServices) stand-in: whether the process is trusted.
#include "platform/core_foundation.hpp"

namespace tarvex::platform {

inline constexpr const char* kAXTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

bool AXIsProcessTrusted();
// With {kAXTrustedCheckOptionPrompt: true} an untrusted process asks the user.
// The answer is the trust at the time of the call: the prompt's outcome only
// shows in a later check.
bool AXIsProcessTrustedWithOptions(CFDictionaryRef options);

}  // namespace tarvex::platform
