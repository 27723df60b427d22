#include "platform/dlfcn.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/libtcc/tcc_abi.h"
#include "platform/permission_store.hpp"
#include "platform/scene.hpp"

namespace tarvex::platform {
namespace {

thread_local std::string t_error;
std::mutex g_mu;
void* g_tcc_handle = nullptr;

std::optional<PermissionKind> service_kind(const char* service) {
  std::string_view s(service);
  if (s == "kTCCServiceAudioCapture") return PermissionKind::SystemAudio;
  if (s == "kTCCServiceMicrophone") return PermissionKind::Microphone;
  if (s == "kTCCServiceScreenCapture") return PermissionKind::ScreenCapture;
  if (s == "kTCCServiceAccessibility") return PermissionKind::Accessibility;
  return std::nullopt;
}

int preflight_answer(PermissionState s) {
  switch (s) {
    case PermissionState::Authorized: return 0;
    case PermissionState::Denied:
    case PermissionState::Restricted: return 1;
    case PermissionState::NotDetermined: return 2;
  }
  return 2;
}

int daemon_preflight(const char* service) {
  auto k = service_kind(service);
  if (!k) return 2;
  auto st = permission_status(*k);
  if (st.raw) return static_cast<int>(*st.raw);
  return preflight_answer(st.state);
}

bool daemon_request(const char* service, unsigned* delay_ms) {
  auto k = service_kind(service);
  if (!k) return false;
  auto out = permission_request(*k);
  if (delay_ms) *delay_ms = out.response_delay_ms;
  return out.state == PermissionState::Authorized;
}

const TarvexTccDaemon g_daemon{1, &daemon_preflight, &daemon_request};

}  // namespace

std::string tcc_library_path() {
  if (const char* v = std::getenv("TARVEX_RECORDER_TCC_PATH"); v && *v == '/') return v;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libtarvex_tcc.so";
  return (exe.parent_path() / "libtarvex_tcc.so").string();
}

void* dl_open(const char* path, int mode) {
  if (!path || std::strcmp(path, kTccFrameworkPath) != 0) {
    void* h = ::dlopen(path, mode);
    if (!h) t_error = ::dlerror();
    return h;
  }
  if (!active_scene()->permissions.tcc.library_present) {
    t_error = std::string("dlopen(") + path + ", " + std::to_string(mode) + "): image not found";
    return nullptr;
  }
  std::string real = tcc_library_path();
  void* h = ::dlopen(real.c_str(), mode);
  if (!h) {
    t_error = ::dlerror();
    return nullptr;
  }
  if (auto connect = reinterpret_cast<TarvexTCCConnectFn>(::dlsym(h, "TarvexTCCConnect"))) connect(&g_daemon);
  std::lock_guard lk(g_mu);
  g_tcc_handle = h;
  return h;
}

void* dl_sym(void* handle, const char* name) {
  {
    std::lock_guard lk(g_mu);
    if (handle && handle == g_tcc_handle) {
      const auto& missing = active_scene()->permissions.tcc.missing_symbols;
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) {
        t_error = std::string("dlsym(") + name + "): symbol not found";
        return nullptr;
      }
    }
  }
  void* p = ::dlsym(handle, name);
  if (!p) {
    const char* e = ::dlerror();
    t_error = e ? e : "symbol not found";
  }
  return p;
}

std::string dl_error() { return t_error; }

}  // namespace tarvex::platform
