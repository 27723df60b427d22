#pragma once
#include "rpc/state.hpp"

namespace tarvex {

// Starts the network monitor task on the shared runtime and returns at once.
void start_network_monitor(SharedState state);

}  // namespace tarvex
