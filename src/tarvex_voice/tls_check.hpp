#pragma once
// Why a service's certificate is not trusted. gRPC tells only "certificate
// verify failed"; a TLS handshake of our own, with the same trust anchors,
// server name and ALPN as the channel, reads OpenSSL's verify result.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace tarvex::voice {

// The verification failure of a TLS handshake with `host`:`port` against the
// certificates of `roots_pem`, e.g. "unable to get local issuer certificate".
// Nothing when the certificate verifies, when the handshake fails for another
// reason, or when it has not ended by `deadline`.
asio::awaitable<std::optional<std::string>> tls_verify_failure(std::string host, std::string port,
                                                               std::string roots_pem,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace tarvex::voice
