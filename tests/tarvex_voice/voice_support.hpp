#pragma once
// What the speech client's tests share: running a task on the shared runtime
// to its end, an environment without the service's settings, and a port
// nobody listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "runtime.hpp"
#include "support/env_scope.hpp"
#include "tarvex_voice/global_client.hpp"

namespace tarvex::voice_test {

// Runs `task` on the shared runtime and waits for its result (the test fails,
// and the process aborts, when it never comes).
template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (!init_app_runtime()) std::abort();
  auto f = asio::co_spawn(app_runtime().io(), std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end within " << limit.count() << " s";
    std::abort();
  }
  return f.get();
}

inline Result<VoiceServiceClient> connect(const std::string& url,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  return run(voice_client_connect(url, timeout, std::chrono::seconds(10), std::chrono::seconds(3)));
}

// The service's settings, TLS anchors and proxies cleared for one test.
class VoiceEnv : public test_support::ScopedEnv {
 public:
  VoiceEnv(std::initializer_list<std::pair<std::string, const char*>> vars = {}) : VoiceEnv(Vars(vars)) {}
  explicit VoiceEnv(const Vars& vars)
      : ScopedEnv(vars, {"TARVEX_VOICE_", "JWT_", "SSL_CERT_", "http_proxy", "https_proxy", "grpc_proxy",
                         "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {}
};

// A port that refuses connections (bound once, then released).
inline int refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tarvex::voice_test
