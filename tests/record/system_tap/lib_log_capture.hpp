#pragma once
// Captures the capture module's own lines ("INFO: ...", "ERROR: ...") in
// tests, without their newline.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "record/system_tap/module_log.hpp"

namespace tarvex::test_support {

class LibLogCapture {
 public:
  LibLogCapture() {
    clear();
    system_tap::set_lib_log_sink_for_testing(&LibLogCapture::sink);
  }
  ~LibLogCapture() { system_tap::set_lib_log_sink_for_testing(nullptr); }

  static std::vector<std::string> lines() {
    std::lock_guard lk(mu());
    return store();
  }
  static void clear() {
    std::lock_guard lk(mu());
    store().clear();
  }
  static std::size_t count(std::string_view line) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  static bool contains(std::string_view line) { return count(line) > 0; }
  static std::size_t count_prefix(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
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
  static void sink(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lk(mu());
    store().emplace_back(line);
  }
};

}  // namespace tarvex::test_support
