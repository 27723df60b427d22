#pragma once
// The network monitor: one task on the shared runtime that, every check
// interval for the life of the process, pings the speech service and records
// whether it answers and how fast (the `tarvex_voice_network` of the state
// event), or, when nobody has used the service for the idle timeout, drops the
// cached client and records nothing.
#include <asio/awaitable.hpp>
#include <chrono>

#include "rpc/state.hpp"

namespace tarvex {

struct NetworkMonitorSettings {
  std::chrono::milliseconds check_interval{5000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds keep_alive_interval{10000};
  std::chrono::milliseconds keep_alive_timeout{3000};
  // An unanswered Ping fails here instead of holding the monitor for as long
  // as the connection seems alive.
  std::chrono::milliseconds ping_timeout{3000};
};

// Starts the network monitor task on the shared runtime and returns at once.
void start_network_monitor(SharedState state);

// The task: a check at once, then one per interval; checks that fell due
// while one ran follow without waiting. Never returns.
asio::awaitable<void> network_monitor_run(SharedState state, NetworkMonitorSettings settings = {});

// One check.
asio::awaitable<void> network_monitor_check(SharedState state, NetworkMonitorSettings settings);

}  // namespace tarvex
