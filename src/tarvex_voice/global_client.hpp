#pragma once
// Where the speech service is, and the one process-wide client of it: a cache
// of at most one connected channel, keyed by the service URL.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "result.hpp"
#include "tarvex_voice/grpc.hpp"

namespace tarvex {

using voice::VoiceServiceClient;

inline constexpr const char* kMissingVoiceUrl =
    "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)";
inline constexpr const char* kVoiceConnectFailed = "Failed to connect to Tarvex Voice gRPC endpoint";

// The service URL from TARVEX_VOICE_GRPC_URL, else TARVEX_VOICE_API_URL:
// trimmed, trailing slashes removed, "http://" put in front when it names no
// scheme. Read anew on every call.
Result<std::string> voice_grpc_url_from_env();

// The cached client when its URL is `url` byte for byte (whatever durations
// this caller passes); otherwise a new channel, connected now and cached in
// place of any other. "https://" URLs use TLS with the trust anchors of
// SSL_CERT_FILE / SSL_CERT_DIR (else the system's); "http://" URLs go in
// clear; any other scheme is refused ("Invalid Tarvex Voice gRPC URL"). The connect timeout bounds
// the whole set-up (TCP, TLS, HTTP/2); the channel sends HTTP/2 keep-alive
// pings every `keep_alive_interval`, also without calls, and drops the
// connection when one stays unanswered for `keep_alive_timeout`. Its sockets
// have TCP keep-alive after `keep_alive_interval` of quiet, and the kernel
// gives up on unacknowledged data only after the longer of the connect
// timeout and the keep-alive interval plus timeout.
asio::awaitable<Result<VoiceServiceClient>> voice_client_connect(std::string url,
                                                                 std::chrono::milliseconds connect_timeout,
                                                                 std::chrono::milliseconds keep_alive_interval,
                                                                 std::chrono::milliseconds keep_alive_timeout);

// Whether connecting to `url` sends the token where anyone on the way can read
// it: plain "http://" to a host that is not a loopback name or address
// ("localhost", 127.0.0.0/8, ::1). voice_client_connect warns once per URL
// when it is.
bool voice_url_sends_token_in_clear(const std::string& url);

// Empties the cache; clients already handed out keep their channel.
void clear_voice_client_cache();

// Users of the service right now; the network monitor never drops the cached
// client for idleness while it is non-zero.
extern std::atomic<std::uint64_t> ACTIVE_VOICE_CLIENT_USERS;

// Counts one user of the service for its lifetime.
class VoiceClientUser {
 public:
  VoiceClientUser() { ACTIVE_VOICE_CLIENT_USERS.fetch_add(1); }
  VoiceClientUser(VoiceClientUser&& other) noexcept : active_(other.active_) { other.active_ = false; }
  VoiceClientUser& operator=(VoiceClientUser&&) = delete;
  VoiceClientUser(const VoiceClientUser&) = delete;
  ~VoiceClientUser() {
    if (active_) ACTIVE_VOICE_CLIENT_USERS.fetch_sub(1);
  }

 private:
  bool active_ = true;
};

}  // namespace tarvex
