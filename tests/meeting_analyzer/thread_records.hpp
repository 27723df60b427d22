#pragma once
// The log records a test's own thread writes, apart from those of threads
// that run alongside (the meeting monitor lists the same scene).
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "support/log_capture.hpp"

namespace tarvex::testkit {

class ThreadRecords {
 public:
  ThreadRecords() : span_("tarvex_recorder::test", kSpan) {}

  // "LEVEL <spans below the test's>: <target>: <message> <fields>" lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string marker = std::string(" ") + kSpan + ":";
    for (const auto& l : LogCapture::lines()) {
      auto at = l.find(marker);
      if (at == std::string::npos || l.find(' ') != at) continue;
      std::string rest = l.substr(at + marker.size());
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      out.push_back(l.substr(0, at) + " " + rest);
    }
    return out;
  }
  // "LEVEL message fields", the target and inner spans left out.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      auto target = l.find("tarvex_recorder::");
      auto colon = target == std::string::npos ? std::string::npos : l.find(": ", target);
      out.push_back(colon == std::string::npos ? l : l.substr(0, l.find(' ')) + " " + l.substr(colon + 2));
    }
    return out;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }

 private:
  static constexpr const char* kSpan = "this_test";
  LogCapture capture_;
  log::Span span_;
};

}  // namespace tarvex::testkit
