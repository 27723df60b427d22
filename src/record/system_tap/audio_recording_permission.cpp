#include "record/system_tap/audio_recording_permission.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/dlfcn.hpp"
#include "platform/libtcc/tcc_abi.h"
#include "record/system_tap/module_log.hpp"

namespace tarvex::system_tap {
namespace {

constexpr const char* kService = "kTCCServiceAudioCapture";

struct Framework {
  std::once_flag opened;
  void* handle = nullptr;
  std::once_flag preflight_looked_up, request_looked_up;
  TCCAccessPreflightFn preflight = nullptr;
  TCCAccessRequestFn request = nullptr;
};

std::mutex g_mu;
Framework* g_framework = nullptr;
// Frameworks forgotten by reset_for_testing stay allocated: a detached
// completion may still run in them.
std::vector<Framework*>* g_retired = new std::vector<Framework*>();

Framework& framework() {
  std::lock_guard lk(g_mu);
  if (!g_framework) g_framework = new Framework();  // lives until exit, as the loaded framework does
  Framework& f = *g_framework;
  std::call_once(f.opened, [&] { f.handle = platform::dl_open(platform::kTccFrameworkPath, RTLD_NOW); });
  return f;
}

TCCAccessPreflightFn preflight_entry() {
  Framework& f = framework();
  std::call_once(f.preflight_looked_up, [&] {
    if (f.handle) f.preflight = reinterpret_cast<TCCAccessPreflightFn>(platform::dl_sym(f.handle, "TCCAccessPreflight"));
  });
  return f.preflight;
}

TCCAccessRequestFn request_entry() {
  Framework& f = framework();
  std::call_once(f.request_looked_up, [&] {
    if (f.handle) f.request = reinterpret_cast<TCCAccessRequestFn>(platform::dl_sym(f.handle, "TCCAccessRequest"));
  });
  return f.request;
}

void request_finished(void*, bool granted) {
  lib_info(std::string("Request finished with result: ") + (granted ? "true" : "false"));
}

}  // namespace

std::string_view status_text(AudioRecordingPermissionStatus s) {
  switch (s) {
    case AudioRecordingPermissionStatus::Unknown: return "unknown";
    case AudioRecordingPermissionStatus::Denied: return "denied";
    case AudioRecordingPermissionStatus::Authorized: return "authorized";
  }
  return "unknown";
}

AudioRecordingPermissionStatus AudioRecordingPermission::status() {
  auto preflight = preflight_entry();
  if (!preflight) {
    lib_error("Preflight SPI missing");
    return AudioRecordingPermissionStatus::Unknown;
  }
  switch (preflight(kService, nullptr)) {
    case 0: return AudioRecordingPermissionStatus::Authorized;
    case 1: return AudioRecordingPermissionStatus::Denied;
    default: return AudioRecordingPermissionStatus::Unknown;
  }
}

void AudioRecordingPermission::request() {
  auto req = request_entry();
  if (!req) {
    lib_error("Request SPI missing");
    return;
  }
  req(kService, nullptr, &request_finished, nullptr);
}

void AudioRecordingPermission::reset_for_testing() {
  std::lock_guard lk(g_mu);
  if (g_framework) g_retired->push_back(g_framework);
  g_framework = nullptr;
}

}  // namespace tarvex::system_tap

extern "C" bool recorder_check_permission(bool request) {
  using tarvex::system_tap::AudioRecordingPermission;
  using tarvex::system_tap::AudioRecordingPermissionStatus;
  switch (AudioRecordingPermission::status()) {
    case AudioRecordingPermissionStatus::Authorized: return true;
    case AudioRecordingPermissionStatus::Denied: return false;
    case AudioRecordingPermissionStatus::Unknown: break;
  }
  if (!request) return false;
  AudioRecordingPermission::request();
  return AudioRecordingPermission::status() == AudioRecordingPermissionStatus::Authorized;
}
