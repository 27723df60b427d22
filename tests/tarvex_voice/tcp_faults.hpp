#pragma once
// Network faults for the speech client's tests, on 127.0.0.1.
//
// SilentListener accepts connections and never answers: TCP connects, but no
// TLS or HTTP/2 handshake ever completes.
//
// DroppingListener never answers a connection request: its accept queue is
// full, so the kernel drops every SYN, as a firewall that drops packets does.
//
// Relay forwards connections to a port; freeze() stops forwarding in both
// directions (the bytes wait, the connections stay open), thaw() goes on, and
// cut() resets every open connection. New connections are forwarded as usual,
// or reset at once while refusing. With small socket buffers a freeze soon
// closes the sender's TCP window, so its bytes stay unacknowledged as they
// would in a network stall.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::fake_voice {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection request really went unanswered here (the kernel
  // may instead refuse it, with net.ipv4.tcp_abort_on_overflow set).
  bool drops() const { return drops_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool drops_ = false;
  std::vector<int> fillers_;
};

class Relay {
 public:
  // `socket_buffer`: SO_RCVBUF and SO_SNDBUF of both sides (0: the system's).
  explicit Relay(int target_port, int socket_buffer = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void freeze();
  void thaw();
  void cut();
  void refuse(bool on);
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };
  void run();
  void poke();
  int target_port_;
  int socket_buffer_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> cut_requested_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tarvex::fake_voice
