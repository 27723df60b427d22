#include "tarvex_voice/tcp_faults.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvex::fake_voice {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

void set_buffers(int fd, int bytes) {
  if (bytes <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Accepted sockets take the listener's buffer sizes, and the window scale
// they announce in the handshake follows them.
int listen_local(int& port, int backlog = 64, int buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  set_buffers(fd, buffer);
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_local(int port, int buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_buffers(fd, buffer);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as a dropped connection looks to the peer.
void reset_close(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void make_wake_pipe(int (&p)[2]) {
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
}

void drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
}

// A connect that gets no answer within `limit` ms.
bool unanswered(int port, int limit) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool pending = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS;
  if (pending) {
    pollfd p{fd, POLLOUT, 0};
    pending = poll(&p, 1, limit) == 0;
  }
  close(fd);
  return pending;
}

}  // namespace

SilentListener::SilentListener() {
  listen_fd_ = listen_local(port_);
  make_wake_pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

SilentListener::~SilentListener() {
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void SilentListener::run() {
  std::vector<int> held;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : held) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        held.push_back(c);
        accepted_.fetch_add(1);
      }
    }
    // Whatever the client sends is read and dropped; a client that leaves is forgotten.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      if (read(fds[i].fd, buf, sizeof buf) <= 0) {
        close(fds[i].fd);
        std::erase(held, fds[i].fd);
      }
    }
  }
  for (int fd : held) close(fd);
}

DroppingListener::DroppingListener() {
  // A backlog of 0 holds one connection; it is never accepted.
  listen_fd_ = listen_local(port_, 0);
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port_);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  drops_ = unanswered(port_, 300);
}

DroppingListener::~DroppingListener() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}

Relay::Relay(int target_port, int socket_buffer) : target_port_(target_port), socket_buffer_(socket_buffer) {
  listen_fd_ = listen_local(port_, 64, socket_buffer_);
  make_wake_pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  poke();
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void Relay::poke() { (void)!write(wake_[1], "x", 1); }

void Relay::freeze() {
  frozen_ = true;
  poke();
}

void Relay::thaw() {
  frozen_ = false;
  poke();
}

void Relay::cut() {
  cut_requested_ = true;
  poke();
}

void Relay::refuse(bool on) { refusing_ = on; }

void Relay::run() {
  std::vector<Pair> pairs;
  auto close_pair = [](Pair& p) {
    reset_close(p.client);
    reset_close(p.server);
    p.client = p.server = -1;
  };
  while (!stop_) {
    if (cut_requested_.exchange(false)) {
      for (auto& p : pairs) close_pair(p);
      pairs.clear();
    }
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const bool frozen = frozen_;
    for (auto& p : pairs) {
      fds.push_back({p.client, static_cast<short>(frozen ? 0 : POLLIN), 0});
      fds.push_back({p.server, static_cast<short>(frozen ? 0 : POLLIN), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // A pair accepted below has no entry in fds until the next round.
    const std::size_t polled = pairs.size();
    if (fds[0].revents) drain(wake_[0]);
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted_.fetch_add(1);
        int s = refusing_ ? -1 : connect_local(target_port_, socket_buffer_);
        if (s < 0) reset_close(c);
        else pairs.push_back({c, s});
      }
    }
    if (frozen) {
      // A peer that hung up would wake poll at once, again and again.
      for (std::size_t i = 0; i < polled; ++i)
        if ((fds[2 + 2 * i].revents | fds[3 + 2 * i].revents) & (POLLHUP | POLLERR)) close_pair(pairs[i]);
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
      continue;
    }
    for (std::size_t i = 0; i < polled; ++i) {
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[2 + 2 * i + side];
        if (!f.revents || pairs[i].client < 0) continue;
        int to = side == 0 ? pairs[i].server : pairs[i].client;
        char buf[65536];
        ssize_t n = read(f.fd, buf, sizeof buf);
        bool ok = n > 0;
        for (ssize_t off = 0; ok && off < n;) {
          ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) ok = false;
          else off += w;
        }
        if (!ok) close_pair(pairs[i]);
      }
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) close_pair(p);
}

}  // namespace tarvex::fake_voice
