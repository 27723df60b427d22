#pragma once
// The capture module's own lines on standard error ("INFO: ..." and
// "ERROR: ..."), outside the program's logging pipeline.
#include <string_view>

namespace tarvex::system_tap {

void lib_info(std::string_view text);
void lib_error(std::string_view text);

// Replaces standard error as the lines' destination (tests); nullptr restores it.
using LibLogSink = void (*)(std::string_view line);
void set_lib_log_sink_for_testing(LibLogSink sink);

}  // namespace tarvex::system_tap
