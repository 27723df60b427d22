// The TCC framework stand-in, built as its own shared library.
#include "platform/libtcc/tcc_abi.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<const TarvexTccDaemon*> g_daemon{nullptr};
constexpr int kNotDetermined = 2;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TarvexTCCConnect(const TarvexTccDaemon* daemon) {
  g_daemon.store(daemon && daemon->version >= 1 ? daemon : nullptr);
}

__attribute__((visibility("default"))) int TCCAccessPreflight(TCCServiceRef service, const void*) {
  const TarvexTccDaemon* d = g_daemon.load();
  if (!d || !service) return kNotDetermined;
  return d->preflight(service);
}

__attribute__((visibility("default"))) void TCCAccessRequest(TCCServiceRef service, const void*,
                                                             TCCAccessRequestCompletion completion, void* context) {
  const TarvexTccDaemon* d = g_daemon.load();
  unsigned delay_ms = 0;
  bool granted = d && service ? d->request(service, &delay_ms) : false;
  if (!completion) return;
  std::thread([completion, context, granted, delay_ms] {
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    completion(context, granted);
  }).detach();
}

}  // extern "C"
