#include "permission.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "platform/accessibility.hpp"
#include "platform/av_foundation.hpp"
#include "platform/core_graphics.hpp"
#include "record/system_tap/audio_recording_permission.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::permission";
}  // namespace

bool check_microphone_permission(bool request) {
  TLOG_INFO(kTarget, fmt::format("Checking microphone permission (request_permission: {})...", request));
  const platform::AVMediaType* audio = platform::AVMediaTypeAudioRef();
  if (!audio) abort_thread("AVMediaTypeAudio should be available");
  platform::AVAuthorizationStatus status = platform::AVCaptureDevice::authorizationStatusForMediaType(*audio);
  switch (status) {
    case platform::AVAuthorizationStatusAuthorized:
      TLOG_INFO(kTarget, "Microphone permission: AUTHORIZED");
      return true;
    case platform::AVAuthorizationStatusNotDetermined:
      TLOG_INFO(kTarget, "Microphone permission: NOT_DETERMINED");
      return false;
    case platform::AVAuthorizationStatusRestricted:
      TLOG_WARN(kTarget, "Microphone permission: RESTRICTED");
      return false;
    case platform::AVAuthorizationStatusDenied:
      TLOG_WARN(kTarget, "Microphone permission: DENIED");
      TLOG_INFO(kTarget, "Please grant microphone permission in System Preferences > Security & Privacy > Privacy > Microphone");
      return false;
    default:
      TLOG_WARN(kTarget, "Microphone permission: UNKNOWN status");
      return false;
  }
}

bool check_screenshot_permission(bool request) {
  TLOG_INFO(kTarget, fmt::format("Checking screenshot permission (request_permission: {})...", request));
  if (platform::CGPreflightScreenCaptureAccess()) {
    TLOG_INFO(kTarget, "Screenshot permission check: SUCCESS");
    return true;
  }
  TLOG_WARN(kTarget, "Screenshot permission check: FAILED - Screen recording permission not granted");
  if (!request) return false;
  TLOG_INFO(kTarget, "Requesting screen recording permission from user...");
  if (platform::CGRequestScreenCaptureAccess()) {
    TLOG_INFO(kTarget, "Screenshot permission: User granted permission");
    return true;
  }
  TLOG_INFO(kTarget, "Screenshot permission dialog shown to user (requires System Preferences)");
  return false;
}

bool check_system_audio_permission(bool request) {
  TLOG_INFO(kTarget, "Checking system audio permission...");
  return recorder_check_permission(request);
}

bool check_accessibility_permission(bool request) {
  TLOG_INFO(kTarget, fmt::format("Checking accessibility permission (request_permission: {})...", request));
  if (platform::AXIsProcessTrusted()) {
    TLOG_INFO(kTarget, "Accessibility permission check: SUCCESS");
    return true;
  }
  TLOG_WARN(kTarget, "Accessibility permission check: FAILED - Process is not trusted");
  if (request) {
    TLOG_INFO(kTarget, "Requesting accessibility permission from user...");
    platform::CFDictionaryRef options = platform::CFPropertyListCreate({{platform::kAXTrustedCheckOptionPrompt, true}});
    (void)platform::AXIsProcessTrustedWithOptions(options);
    platform::CFRelease(options);
    TLOG_INFO(kTarget, "Accessibility permission dialog shown to user");
  }
  return false;
}

}  // namespace tarvex
