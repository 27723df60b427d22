#include "platform/permission_store.hpp"

#include <mutex>

namespace tarvex::platform {
namespace {

struct Store {
  std::uint64_t generation = 0;
  PermissionSetting settings[4];
};

std::mutex g_mu;
Store g_store;

PermissionSetting& setting(PermissionKind kind) {
  std::uint64_t gen = scene_generation();
  if (g_store.generation != gen) {
    auto scene = active_scene();
    g_store.generation = gen;
    g_store.settings[0] = scene->permissions.microphone;
    g_store.settings[1] = scene->permissions.screen_capture;
    g_store.settings[2] = scene->permissions.system_audio;
    g_store.settings[3] = scene->permissions.accessibility;
  }
  return g_store.settings[static_cast<int>(kind)];
}

}  // namespace

PermissionStatus permission_status(PermissionKind kind) {
  std::lock_guard lk(g_mu);
  const auto& s = setting(kind);
  return {s.status, s.raw_status};
}

PermissionRequestOutcome permission_request(PermissionKind kind) {
  PermissionRequestOutcome out{};
  {
    std::lock_guard lk(g_mu);
    auto& s = setting(kind);
    out.prompt_shown = s.status == PermissionState::NotDetermined;
    if (out.prompt_shown) {
      s.status = s.on_request;
      s.raw_status.reset();
    }
    out.state = s.status;
    out.response_delay_ms = s.response_delay_ms;
  }
  journal_record_permission_request({kind, out.prompt_shown, out.state});
  return out;
}

}  // namespace tarvex::platform
