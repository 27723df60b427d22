#pragma once
// Small POSIX helpers shared by the channel, the console, the file sinks and
// the tools.
#include <cstddef>
#include <string>

namespace tarvex {

// An OS error as our logs and results show it: "<description> (os error N)".
std::string os_error_text(int err);

// Writes all `size` bytes to `fd`, going on after interrupted and partial
// writes. Returns 0 or the errno of the write that failed; a write that takes
// nothing counts as EIO, so a stuck descriptor cannot spin the caller.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace tarvex
