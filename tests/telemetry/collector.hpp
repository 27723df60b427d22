#pragma once
// A tiny OTLP/HTTP collector on 127.0.0.1 for tests: records every request
// (path, headers, body) and answers 200, or never answers (Hang).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarvex::test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Collector {
 public:
  enum class Mode { Ok, Hang };

  explicit Collector(Mode mode = Mode::Ok) : mode_(mode) {
    // Requests to loopback must not go through a proxy of the test's environment
    // (recorders started afterwards inherit this too).
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~Collector() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<HttpRequest> requests_to(const std::string& path) {
    std::vector<HttpRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::size_t connections() const { return accepted_.load(); }

  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  struct Conn {
    int fd;
    std::string buf;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back({fd, {}});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.fd == fds[i].fd; });
        char tmp[65536];
        ssize_t n = ::read(it->fd, tmp, sizeof tmp);
        if (n <= 0) {
          ::close(it->fd);
          conns_.erase(it);
          continue;
        }
        it->buf.append(tmp, static_cast<std::size_t>(n));
        while (parse_one(*it)) {
        }
      }
    }
  }

  // Takes one complete request off the connection's buffer; answers it.
  bool parse_one(Conn& c) {
    auto end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    HttpRequest r;
    std::string head = c.buf.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (c.buf.size() < end + 4 + length) return false;
    r.body = c.buf.substr(end + 4, length);
    c.buf.erase(0, end + 4 + length);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(r));
    }
    if (mode_ == Mode::Ok) {
      static const std::string ok =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c.fd, ok.data(), ok.size());
    }
    return true;
  }

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<Conn> conns_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

namespace otlp {
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using TraceRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using LogRecord = opentelemetry::proto::logs::v1::LogRecord;
using Span = opentelemetry::proto::trace::v1::Span;
using KeyValues = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;
using AnyValue = opentelemetry::proto::common::v1::AnyValue;

inline std::map<std::string, AnyValue> attrs(const KeyValues& kvs) {
  std::map<std::string, AnyValue> out;
  for (const auto& kv : kvs) out[kv.key()] = kv.value();
  return out;
}

inline std::string text(const std::map<std::string, AnyValue>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<absent>" : it->second.string_value();
}

// Every log record of every request, with its request's resource.
struct ReceivedLog {
  LogRecord record;
  std::map<std::string, AnyValue> resource;
  std::string scope;
};
inline std::vector<ReceivedLog> logs(const std::vector<HttpRequest>& reqs) {
  std::vector<ReceivedLog> out;
  for (const auto& r : reqs) {
    LogsRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs())
      for (const auto& sl : rl.scope_logs())
        for (const auto& lr : sl.log_records()) out.push_back({lr, attrs(rl.resource().attributes()), sl.scope().name()});
  }
  return out;
}

struct ReceivedSpan {
  Span span;
  std::map<std::string, AnyValue> resource;
  std::string scope;
};
inline std::vector<ReceivedSpan> spans(const std::vector<HttpRequest>& reqs) {
  std::vector<ReceivedSpan> out;
  for (const auto& r : reqs) {
    TraceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back({s, attrs(rs.resource().attributes()), ss.scope().name()});
  }
  return out;
}
}  // namespace otlp

}  // namespace tarvex::test
