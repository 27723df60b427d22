#include "record/system_tap/module_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace tarvex::system_tap {
namespace {
std::atomic<LibLogSink> g_sink{nullptr};

void emit(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  if (auto s = g_sink.load()) {
    s(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void lib_info(std::string_view text) { emit("INFO: ", text); }
void lib_error(std::string_view text) { emit("ERROR: ", text); }
void set_lib_log_sink_for_testing(LibLogSink sink) { g_sink.store(sink); }

}  // namespace tarvex::system_tap
