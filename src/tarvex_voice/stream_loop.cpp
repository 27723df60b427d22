#include "tarvex_voice/stream_loop.hpp"

#include <algorithm>
#include <limits>

namespace tarvex::voice {

bool is_final_status(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAUTHENTICATED || code == grpc::StatusCode::PERMISSION_DENIED ||
         code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::UNIMPLEMENTED;
}

std::chrono::milliseconds saturating_sum(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  using Rep = std::chrono::milliseconds::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(sum);
}

std::chrono::milliseconds heartbeat_limit(std::chrono::milliseconds keepalive_interval,
                                          std::chrono::milliseconds keepalive_timeout) {
  return saturating_sum(keepalive_interval, keepalive_timeout);
}

std::string stalled_text(const VoiceCall::PendingWrite& pending, std::chrono::milliseconds limit) {
  return std::string(pending.what ? pending.what : "Failed to send requests: ") +
         "request stream stalled: nothing written for " + std::to_string(limit.count()) + " ms";
}

std::optional<StreamClock::time_point> stall_point(const VoiceCall& call, std::chrono::milliseconds limit) {
  auto pending = call.pending_write();
  if (!pending) return std::nullopt;
  return time_after(pending->since, limit);
}

asio::awaitable<std::expected<pb::PingResponse, grpc::Status>> heartbeat_ping(
    VoiceServiceClient client, std::chrono::milliseconds limit, std::optional<StreamClock::time_point> deadline) {
  std::optional<std::chrono::milliseconds> timeout;
  // The call's deadline is on the system clock.
  if (time_after(std::chrono::system_clock::now(), limit)) timeout = limit;
  if (deadline) {
    // Rounded up, so that when the call gives up the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - StreamClock::now()) + std::chrono::milliseconds(1);
    left = std::max(left, std::chrono::milliseconds(1));
    if (!timeout || left < *timeout) timeout = left;
  }
  pb::PingRequest request;
  request.set_ping("ping");
  CallOptions options;
  options.timeout = timeout;
  auto pong = co_await voice_ping(std::move(client), std::move(request), std::move(options));
  co_return pong;
}

}  // namespace tarvex::voice
