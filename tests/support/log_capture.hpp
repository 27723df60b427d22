#pragma once
// Captures the log records written while a test runs (plain layout, every
// level of the tarvex_recorder targets).
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace tarvex::testkit {

class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      try {
        log::install({"tarvex_recorder=trace", false});
      } catch (const std::runtime_error&) {
        // Another test installed the subscriber first; records still reach the sink.
      }
    });
    std::lock_guard lk(mu());
    store().clear();
    log::set_sink_for_testing(&append);
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu());
    return store();
  }
  std::size_t count(std::string_view needle) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  void clear() {
    std::lock_guard lk(mu());
    store().clear();
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Records whose message (after "target: ") begins with `message`.
  std::vector<std::string> records(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto pos = l.find(": ");
      while (pos != std::string::npos) {
        if (std::string_view(l).substr(pos + 2).starts_with(message)) {
          out.push_back(l);
          break;
        }
        pos = l.find(": ", pos + 1);
      }
    }
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void append(std::string_view line) {
    std::lock_guard lk(mu());
    store().emplace_back(line);
  }
};

}  // namespace tarvex::testkit
