#include "tarvex_voice/network_monitor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <string>

#include "clock.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "tarvex_voice/global_client.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::tarvex_voice::network_monitor";

NetworkStatus unreachable(std::string error, std::uint64_t checked_at) {
  return NetworkStatus{false, std::nullopt, std::move(error), checked_at};
}
}  // namespace

asio::awaitable<void> network_monitor_check(SharedState state, NetworkMonitorSettings settings) {
  if (!state.has_sessions() && ACTIVE_VOICE_CLIENT_USERS.load() == 0 &&
      state.idle_duration() >= settings.idle_timeout) {
    TLOG_INFO(kTarget, "Clearing global tarvex voice client due to idle timeout");
    clear_voice_client_cache();
    state.update_network_status(std::nullopt);
    co_return;
  }
  auto url = voice_grpc_url_from_env();
  if (!url) {
    state.update_network_status(unreachable(url.error().chain(), monotonic_now_ns()));
    co_return;
  }
  auto client = co_await voice_client_connect(*url, settings.connect_timeout, settings.keep_alive_interval,
                                              settings.keep_alive_timeout);
  if (!client) {
    state.update_network_status(unreachable(client.error().chain(), monotonic_now_ns()));
    co_return;
  }
  const std::uint64_t checked_at = monotonic_now_ns();
  const auto started = std::chrono::steady_clock::now();
  voice::pb::PingRequest request;
  request.set_ping("ping_" + std::to_string(monotonic_now_ns()));
  voice::CallOptions options;
  options.timeout = settings.ping_timeout;
  auto pong = co_await voice::voice_ping(std::move(*client), std::move(request), std::move(options));
  if (!pong) {
    clear_voice_client_cache();
    state.update_network_status(unreachable(voice::status_text(pong.error()), checked_at));
    co_return;
  }
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  state.update_network_status(
      NetworkStatus{true, static_cast<std::uint64_t>(latency.count()), std::nullopt, checked_at});
}

asio::awaitable<void> network_monitor_run(SharedState state, NetworkMonitorSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await network_monitor_check(state, settings);
    next += settings.check_interval;
  }
}

void start_network_monitor(SharedState state) {
  if (auto r = init_app_runtime(); !r) {
    TLOG_ERROR(kTarget, "Failed to initialize application runtime", {{"error", log::display(r.error().message())}});
    return;
  }
  asio::co_spawn(app_runtime().io(), network_monitor_run(std::move(state)), asio::detached);
}

}  // namespace tarvex
