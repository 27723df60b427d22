#include "clock.hpp"

#include "logging.hpp"
#include "platform/mach_time.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::clock";
}

std::uint64_t monotonic_now_ns() {
  std::uint64_t ticks = platform::mach_absolute_time();
  platform::mach_timebase_info_data_t tb{};
  platform::kern_return_t rc = platform::mach_timebase_info(&tb);
  if (rc != platform::KERN_SUCCESS) {
    TLOG_ERROR(kTarget, "Failed to get mach_timebase_info",
               {{"error_code", rc}, {"error_type", "mach_timebase_info_failed"}});
    flush_telemetry();
    abort_thread("Failed to get mach_timebase_info");
  }
  unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom;
  return static_cast<std::uint64_t>(ns);
}

}  // namespace tarvex
