#pragma once
// The TCP options of the speech service's connections, which gRPC's channel
// arguments cannot give: gRPC 1.51 sets no SO_KEEPALIVE, and it sets
// TCP_USER_TIMEOUT to the HTTP/2 keep-alive timeout, which then also bounds
// the TCP connect and kills a connection whose data stays unacknowledged for
// that long (1 s for a streaming worker with the default settings).
#include <grpc/grpc.h>

#include <chrono>

namespace tarvex::voice {

struct TcpSocketOptions {
  // SO_KEEPALIVE with this idle time before the first probe (whole seconds,
  // rounded up).
  std::chrono::milliseconds keep_alive_time;
  // TCP_USER_TIMEOUT: how long sent data (or a connection request) may stay
  // unacknowledged before the kernel drops the connection.
  std::chrono::milliseconds user_timeout;
};

// The options of a channel with these settings: the user timeout is the
// longest of the connect timeout and the keep-alive interval plus timeout,
// so that neither the connect limit nor the heartbeat's limit is cut short.
TcpSocketOptions tcp_socket_options(std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds keep_alive_interval,
                                    std::chrono::milliseconds keep_alive_timeout);

// A socket mutator that applies `options` to every client connection of a
// channel, after gRPC's own options; for grpc::ChannelArguments::SetSocketMutator,
// which takes ownership.
grpc_socket_mutator* tcp_socket_mutator(TcpSocketOptions options);

}  // namespace tarvex::voice
