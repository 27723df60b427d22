#include "platform/mach_time.hpp"

#include <atomic>
#include <ctime>

namespace tarvex::platform {
namespace {
std::atomic<std::uint32_t> g_numer{1};
std::atomic<std::uint32_t> g_denom{1};
std::atomic<kern_return_t> g_failure{0};
}  // namespace

std::uint64_t mach_absolute_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned __int128 ns = static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
  return static_cast<std::uint64_t>(ns * g_denom.load() / g_numer.load());
}

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info) {
  if (auto f = g_failure.load()) return f;
  info->numer = g_numer.load();
  info->denom = g_denom.load();
  return KERN_SUCCESS;
}

void set_timebase_for_testing(std::uint32_t numer, std::uint32_t denom) {
  g_numer.store(numer == 0 ? 1 : numer);
  g_denom.store(denom == 0 ? 1 : denom);
}

void set_timebase_failure_for_testing(kern_return_t code) { g_failure.store(code); }

}  // namespace tarvex::platform
