#include "tarvex_voice/tls_check.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

namespace tarvex::voice {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::optional<std::string>> handshake(std::string host, std::string port, std::string roots_pem) {
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::context context(asio::ssl::context::tls_client);
  std::error_code ec;
  context.add_certificate_authority(asio::buffer(roots_pem), ec);
  if (ec) co_return std::nullopt;
  context.set_verify_mode(asio::ssl::verify_peer);
  static constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context.native_handle(), kAlpnH2, sizeof kAlpnH2);

  asio::ssl::stream<asio::ip::tcp::socket> stream(executor, context);
  SSL* ssl = stream.native_handle();
  std::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  if (not_ip) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }

  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (resolve_error) co_return std::nullopt;
  auto [connect_error, endpoint] = co_await asio::async_connect(stream.lowest_layer(), endpoints, kTuple);
  if (connect_error) co_return std::nullopt;
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (!handshake_error) co_return std::nullopt;
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) co_return std::nullopt;
  co_return std::string(X509_verify_cert_error_string(verified));
}

asio::awaitable<std::optional<std::string>> handshake_until(std::string host, std::string port, std::string roots_pem,
                                                            std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (handshake(std::move(host), std::move(port), std::move(roots_pem)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> tls_verify_failure(std::string host, std::string port,
                                                               std::string roots_pem,
                                                               std::chrono::steady_clock::time_point deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The race with the timer cancels the loser, which needs a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, handshake_until(std::move(host), std::move(port), std::move(roots_pem), deadline),
                                    asio::use_awaitable);
}

}  // namespace tarvex::voice
