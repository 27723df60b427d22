#include "meeting_analyzer/monitor.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "thread.hpp"

namespace tarvex {
namespace {
std::atomic<Mutex<std::optional<MeetingApp>>*> g_current_app{nullptr};
std::once_flag g_monitor_once;
std::once_flag g_app_once;

// Detection of conferencing applications is not built yet: the thread only
// holds its place for the life of the process.
void meeting_monitor_run() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
}
}  // namespace

void ensure_meeting_monitor_started() {
  std::call_once(g_monitor_once, [] {
    auto h = spawn_thread("meeting-monitor", meeting_monitor_run);
    if (!h) abort_thread("Failed to start meeting monitor thread: " + h.error());
    h->detach();
  });
}

std::optional<MeetingApp> current_meeting_app_if_created() {
  auto* m = g_current_app.load(std::memory_order_acquire);
  if (!m) return std::nullopt;
  auto g = m->lock();
  return *g;
}

void set_current_meeting_app(std::optional<MeetingApp> app) {
  std::call_once(g_app_once, [] { g_current_app.store(new Mutex<std::optional<MeetingApp>>(), std::memory_order_release); });
  auto g = g_current_app.load()->lock();
  *g = app;
}

}  // namespace tarvex
