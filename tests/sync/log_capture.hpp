#pragma once
// Collects the log lines written while a LogCapture lives. The console
// subscriber is installed once per process at trace level; under CTest every
// test runs in its own process.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace tarvex::testing {

class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      try {
        log::install({"tarvex_recorder=trace", false});
      } catch (const std::runtime_error&) {
        // Another test in this process installed it first.
      }
    });
    std::lock_guard lk(mu());
    lines().clear();
    log::set_sink_for_testing(&sink);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::set_sink_for_testing(nullptr); }

  std::vector<std::string> lines_now() const {
    std::lock_guard lk(mu());
    return lines();
  }
  std::size_t count(std::string_view text) const {
    auto all = lines_now();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear() {
    std::lock_guard lk(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view line) {
    std::lock_guard lk(mu());
    lines().emplace_back(line);
  }
};

}  // namespace tarvex::testing
