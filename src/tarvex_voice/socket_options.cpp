#include "tarvex_voice/socket_options.hpp"

#include <grpc/support/sync.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "tarvex_voice/stream_loop.hpp"

// The socket mutator's layout is in an internal header of gRPC 1.51
// (src/core/lib/iomgr/socket_mutator.h); its functions are exported, with
// C++ linkage. What is declared here mirrors that release.
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);  // null: mutate_fd, client sockets only
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace tarvex::voice {
namespace {

struct TcpOptionsMutator {
  grpc_socket_mutator base;  // first: gRPC hands back its address
  int keep_alive_seconds;
  int user_timeout_ms;
};

TcpOptionsMutator* from(grpc_socket_mutator* m) { return reinterpret_cast<TcpOptionsMutator*>(m); }

// A failed option leaves the connection as gRPC set it up; it still connects.
bool mutate_fd(int fd, grpc_socket_mutator* m) {
  const auto* self = from(m);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &self->keep_alive_seconds, sizeof self->keep_alive_seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &self->user_timeout_ms, sizeof self->user_timeout_ms);
  return true;
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  const auto* x = from(a);
  const auto* y = from(b);
  if (x->keep_alive_seconds != y->keep_alive_seconds) return x->keep_alive_seconds < y->keep_alive_seconds ? -1 : 1;
  if (x->user_timeout_ms != y->user_timeout_ms) return x->user_timeout_ms < y->user_timeout_ms ? -1 : 1;
  return 0;
}

void destroy(grpc_socket_mutator* m) { delete from(m); }

constexpr grpc_socket_mutator_vtable kVtable{&mutate_fd, &compare, &destroy, nullptr};

}  // namespace

TcpSocketOptions tcp_socket_options(std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds keep_alive_interval,
                                    std::chrono::milliseconds keep_alive_timeout) {
  return {keep_alive_interval, std::max(connect_timeout, heartbeat_limit(keep_alive_interval, keep_alive_timeout))};
}

grpc_socket_mutator* tcp_socket_mutator(TcpSocketOptions options) {
  auto* m = new TcpOptionsMutator{};
  // The kernel takes 1 to 32767 s of idle time; 0 ms of user timeout means
  // the kernel's own retransmission limits.
  const std::int64_t idle_ms = std::max<std::int64_t>(options.keep_alive_time.count(), 0);
  const std::int64_t idle_s = idle_ms / 1000 + (idle_ms % 1000 != 0);
  m->keep_alive_seconds = static_cast<int>(std::clamp<std::int64_t>(idle_s, 1, 32767));
  m->user_timeout_ms = static_cast<int>(std::clamp<std::int64_t>(options.user_timeout.count(), 0, INT_MAX));
  grpc_socket_mutator_init(&m->base, &kVtable);
  return &m->base;
}

}  // namespace tarvex::voice
