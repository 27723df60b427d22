#include "platform/av_foundation.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/permission_store.hpp"

namespace tarvex::platform {
namespace {
const AVMediaType kAudio = "soun";

bool is_audio(AVMediaType t) { return t && std::strcmp(t, kAudio) == 0; }

AVAuthorizationStatus status_of(PermissionState s) {
  switch (s) {
    case PermissionState::NotDetermined: return AVAuthorizationStatusNotDetermined;
    case PermissionState::Restricted: return AVAuthorizationStatusRestricted;
    case PermissionState::Denied: return AVAuthorizationStatusDenied;
    case PermissionState::Authorized: return AVAuthorizationStatusAuthorized;
  }
  return AVAuthorizationStatusNotDetermined;
}
}  // namespace

const AVMediaType* AVMediaTypeAudioRef() { return active_scene()->permissions.av_media_type_audio ? &kAudio : nullptr; }

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType media_type) {
  if (!is_audio(media_type)) return AVAuthorizationStatusNotDetermined;
  auto st = permission_status(PermissionKind::Microphone);
  if (st.raw) return static_cast<AVAuthorizationStatus>(*st.raw);
  return status_of(st.state);
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media_type, std::function<void(bool)> handler) {
  bool granted = false;
  unsigned delay = 0;
  if (is_audio(media_type)) {
    auto out = permission_request(PermissionKind::Microphone);
    granted = out.state == PermissionState::Authorized;
    delay = out.response_delay_ms;
  }
  if (!handler) return;
  std::thread([handler = std::move(handler), granted, delay] {
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    handler(granted);
  }).detach();
}

}  // namespace tarvex::platform
