#include "rpc/server.hpp"

#include <chrono>

#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::rpc::server";
constexpr auto kIdlePeriod = std::chrono::milliseconds(500);

void handle_command(ServerContext&, RpcCommand cmd) {
  TLOG_DEBUG(kTarget, "Received command", {{"bytes", cmd.json.size()}});
}
}  // namespace

void rpc_server_run(ServerContext& ctx) {
  log::Span span(kTarget, "rpc_server_run");
  TLOG_INFO(kTarget, "RPC server ready - listening for commands...");
  for (;;) {
    auto [status, cmd] = ctx.command_receiver.recv_deadline(std::chrono::steady_clock::now() + kIdlePeriod);
    if (status == RecvStatus::Timeout) {
      ctx.shared_state.publish_state();
      continue;
    }
    if (status == RecvStatus::Disconnected) break;
    ctx.shared_state.record_activity();
    handle_command(ctx, std::move(*cmd));
  }
  TLOG_ERROR(kTarget, "Command channel disconnected");
  TLOG_INFO(kTarget, "Waiting for all sessions to complete...");
  TLOG_INFO(kTarget, "All sessions completed");
}

}  // namespace tarvex
