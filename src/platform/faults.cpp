#include "platform/faults.hpp"

#include <mutex>
#include <vector>

#include "platform/scene.hpp"

namespace tarvex::platform {
namespace {

struct Counters {
  std::uint32_t passed = 0;
  std::uint32_t fired = 0;
};

std::mutex g_mu;
std::uint64_t g_generation = 0;
std::vector<Counters> g_counters;

}  // namespace

std::optional<std::int32_t> platform_fault(std::string_view call, const FaultQuery& q) {
  const std::uint64_t generation = scene_generation();
  auto scene = active_scene();
  std::lock_guard lk(g_mu);
  if (g_generation != generation || g_counters.size() != scene->faults.size()) {
    g_generation = generation;
    g_counters.assign(scene->faults.size(), Counters{});
  }
  for (std::size_t i = 0; i < scene->faults.size(); ++i) {
    const PlatformFault& f = scene->faults[i];
    if (f.call != call) continue;
    if (f.pid && f.pid != q.pid) continue;
    if (f.window && f.window != q.window) continue;
    if (f.attribute && (!q.attribute || *f.attribute != *q.attribute)) continue;
    if (f.options && (!q.options || (*q.options & *f.options) != *f.options)) continue;
    Counters& c = g_counters[i];
    if (f.count && c.fired >= *f.count) continue;
    if (c.passed < f.after) {
      ++c.passed;
      continue;
    }
    ++c.fired;
    return f.error;
  }
  return std::nullopt;
}

}  // namespace tarvex::platform
