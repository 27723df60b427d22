#pragma once
// Captures log records in tests: installs the subscriber once (every level of
// the recorder's targets, no colours) and collects lines while a Capture lives.
#include <mutex>
#include <string>
#include <vector>

#include "logging.hpp"

namespace tarvex::test {

inline std::mutex g_capture_mu;
inline std::vector<std::string> g_captured;

inline void ensure_test_logging() {
  static bool once = [] {
    log::install({"tarvex_recorder=trace", false});
    return true;
  }();
  (void)once;
}

class LogCapture {
 public:
  LogCapture() {
    ensure_test_logging();
    std::lock_guard lk(g_capture_mu);
    g_captured.clear();
    log::set_sink_for_testing(&LogCapture::sink);
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(g_capture_mu);
    return g_captured;
  }
  bool contains(const std::string& needle) {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard lk(g_capture_mu);
    g_captured.emplace_back(line);
  }
};

}  // namespace tarvex::test
