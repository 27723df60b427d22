#pragma once
// Captures the capture module's own lines ("INFO: ...", "ERROR: ...") in
// tests, without their newline.
#include <string>
#include <string_view>

#include "record/system_tap/module_log.hpp"
#include "support/captured_lines.hpp"

namespace tarvex::test_support {

class LibLogCapture : public CapturedLines<LibLogCapture> {
 public:
  LibLogCapture() {
    clear();
    system_tap::set_lib_log_sink_for_testing(&LibLogCapture::sink);
  }
  ~LibLogCapture() { system_tap::set_lib_log_sink_for_testing(nullptr); }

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
  static void sink(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    add(line);
  }
};

}  // namespace tarvex::test_support
