#include "platform/accessibility.hpp"

#include "platform/permission_store.hpp"

namespace tarvex::platform {

bool AXIsProcessTrusted() {
  auto st = permission_status(PermissionKind::Accessibility);
  return !st.raw && st.state == PermissionState::Authorized;
}

bool AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  bool trusted = AXIsProcessTrusted();
  if (trusted || !options || !options->value.is_object()) return trusted;
  auto it = options->value.find(kAXTrustedCheckOptionPrompt);
  if (it != options->value.end() && it->is_boolean() && it->get<bool>()) permission_request(PermissionKind::Accessibility);
  return trusted;
}

}  // namespace tarvex::platform
