#include "tarvex_voice/network_monitor.hpp"

#include <asio/post.hpp>

#include "logging.hpp"
#include "runtime.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::tarvex_voice::network_monitor";

// The speech service client is not built yet, so there is nothing to probe:
// the task keeps its state copy and ends, and the snapshot shows no status.
void network_monitor_run(SharedState) {}
}  // namespace

void start_network_monitor(SharedState state) {
  if (auto r = init_app_runtime(); !r) {
    TLOG_ERROR(kTarget, "Failed to initialize application runtime", {{"error", log::display(r.error().message())}});
    return;
  }
  asio::post(app_runtime().io(), [state = std::move(state)]() mutable { network_monitor_run(std::move(state)); });
}

}  // namespace tarvex
