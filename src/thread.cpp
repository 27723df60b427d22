#include "thread.hpp"

#include "logging.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarvex {
namespace {
// Threads not started by spawn_thread (library threads) have no name of ours.
thread_local std::string t_thread_name;

std::atomic<bool> g_refusing{false};
std::mutex g_refusal_mu;
SpawnRefusal& refusal() {
  static SpawnRefusal* r = new SpawnRefusal();
  return *r;
}
}  // namespace

void set_spawn_refusal_for_testing(SpawnRefusal refuse) {
  std::lock_guard lk(g_refusal_mu);
  g_refusing = static_cast<bool>(refuse);
  refusal() = std::move(refuse);
}

std::optional<std::string> detail::spawn_refused(const std::string& name) {
  if (!g_refusing.load()) return std::nullopt;
  SpawnRefusal refuse;
  {
    std::lock_guard lk(g_refusal_mu);
    refuse = refusal();
  }
  return refuse ? refuse(name) : std::nullopt;
}

const std::string& current_thread_name() { return t_thread_name; }

void detail::set_thread_name(const std::string& name) {
  t_thread_name = name.empty() ? std::string("<unnamed>") : name;
  if (!name.empty()) {
    // The kernel keeps 15 characters; the full name stays in t_thread_name.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
}

// The message is written before unwinding starts, as the owner of a resource
// released by the unwinding (a channel end) may otherwise end the process first.
void abort_thread(const std::string& message) {
  report_thread_abort(message);
  throw ThreadAbort(message);
}

void report_thread_abort(const std::string& message) {
  // Queued like the log lines: an aborting thread must not wait on a host
  // that does not read stderr either.
  log::write_line("thread '" + (t_thread_name.empty() ? std::string("<unnamed>") : t_thread_name) +
                  "' aborted: " + message);
}

int run_main_thread(const std::function<int()>& body) {
  t_thread_name = "main";
  try {
    return body();
  } catch (const ThreadAbort&) {
    return 101;
  } catch (const std::exception& e) {
    report_thread_abort(e.what());
    return 101;
  }
}

}  // namespace tarvex
