#include "platform/core_graphics.hpp"

#include "platform/permission_store.hpp"

namespace tarvex::platform {

bool CGPreflightScreenCaptureAccess() {
  auto st = permission_status(PermissionKind::ScreenCapture);
  return !st.raw && st.state == PermissionState::Authorized;
}

bool CGRequestScreenCaptureAccess() {
  return permission_request(PermissionKind::ScreenCapture).state == PermissionState::Authorized;
}

}  // namespace tarvex::platform
