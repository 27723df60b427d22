#pragma once
// The dynamic loader as the program sees it on its real platform: frameworks
// are opened by their system path. The TCC framework's path leads to our
// stand-in library (libtarvex_tcc.so), which is connected to the stand-in's
// privacy database once it is open. Every other path opens as it is.
#include <string>

namespace tarvex::platform {

inline constexpr const char* kTccFrameworkPath = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";

// Where the TCC stand-in library is: TARVEX_RECORDER_TCC_PATH when it holds an
// absolute path, else libtarvex_tcc.so in the folder of the running program.
std::string tcc_library_path();

void* dl_open(const char* path, int mode);
// Symbols the scene lists as missing ("permissions.tcc.missing_symbols") are not found.
void* dl_sym(void* handle, const char* name);
// The last failure's text, as dlerror gives it.
std::string dl_error();

}  // namespace tarvex::platform
