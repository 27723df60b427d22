#include "runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::runtime";
constexpr const char* kWorkerName = "tarvex-runtime-worker";

class PoolRuntime final : public AppRuntime {
 public:
  asio::io_context& io() override { return io_; }

  Result<> start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      auto h = spawn_thread(kWorkerName, [this] { io_.run(); });
      if (!h) return fail("Failed to start runtime worker thread: " + h.error());
      h->detach();
    }
    return {};
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
};

std::atomic<PoolRuntime*> g_runtime{nullptr};
std::mutex g_init_mu;
}  // namespace

unsigned runtime_worker_count() {
  // The CPUs this process may run on, not all the machine has: a recorder
  // confined to a few cores would otherwise keep a thread for every one.
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // Two at least, so that one blocked handler does not stall every other.
  return std::max(2u, n);
}

Result<> init_app_runtime() {
  if (g_runtime.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(g_init_mu);
  if (g_runtime.load(std::memory_order_acquire)) return {};
  TLOG_INFO(kTarget, "Initializing application runtime");
  auto* rt = new PoolRuntime();  // never destroyed: it lives until exit
  if (auto r = rt->start(runtime_worker_count()); !r) return r;
  g_runtime.store(rt, std::memory_order_release);
  return {};
}

AppRuntime& app_runtime() {
  auto* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) abort_thread("Application runtime is not initialized");
  return *rt;
}

}  // namespace tarvex
