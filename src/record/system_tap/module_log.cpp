#include "record/system_tap/module_log.hpp"

#include <atomic>
#include <string>

#include "logging.hpp"

namespace tarvex::system_tap {
namespace {
std::atomic<LibLogSink> g_sink{nullptr};

void emit(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (auto s = g_sink.load()) {
    line.push_back('\n');
    s(line);
    return;
  }
  log::write_line(line);
}
}  // namespace

void lib_info(std::string_view text) { emit("INFO: ", text); }
void lib_error(std::string_view text) { emit("ERROR: ", text); }
void set_lib_log_sink_for_testing(LibLogSink sink) { g_sink.store(sink); }

}  // namespace tarvex::system_tap
