#pragma once
// Captures the program's log lines in tests (every level, no colours). Each
// captured line is stored without its timestamp and trailing newline:
// "ERROR tarvex_recorder::x: message field=value".
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "support/captured_lines.hpp"

namespace tarvex::test_support {

class LogCapture : public CapturedLines<LogCapture> {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      try {
        log::install({"tarvex_recorder=trace", false});
      } catch (const std::exception&) {
        // Installed earlier in this process; the filter stays as it was.
      }
    });
    clear();
    log::set_sink_for_testing(&LogCapture::sink);
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }

  // Lines that contain `text`.
  static std::vector<std::string> matching(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  static std::size_t count(std::string_view text) { return matching(text).size(); }
  static bool contains(std::string_view text) { return count(text) > 0; }
  // Lines whose message (after "target: ") begins with `message`.
  static std::vector<std::string> records(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      for (auto pos = l.find(": "); pos != std::string::npos; pos = l.find(": ", pos + 1)) {
        if (std::string_view(l).substr(pos + 2).starts_with(message)) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }

 private:
  static void sink(std::string_view line) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? line : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    add(rest);
  }
};

}  // namespace tarvex::test_support

namespace tarvex::testkit {
using test_support::LogCapture;
}  // namespace tarvex::testkit
