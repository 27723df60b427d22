#pragma once
// The one process-wide asynchronous runtime: an Asio io_context run by a pool
// of named worker threads, kept alive (work guard) until the process exits.
#include <asio/io_context.hpp>

#include "result.hpp"

namespace tarvex {

class AppRuntime {
 public:
  virtual ~AppRuntime() = default;
  virtual asio::io_context& io() = 0;
  auto executor() { return io().get_executor(); }
};

// The runtime's worker threads: one per CPU the calling thread may run on,
// two at least.
unsigned runtime_worker_count();

// Builds the runtime once; later calls return success at once.
Result<> init_app_runtime();

// The runtime; aborts the calling thread when it was never built.
AppRuntime& app_runtime();

}  // namespace tarvex
