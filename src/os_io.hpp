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

// Appends everything `fd` has until its end to `out`, going on after
// interrupted reads. Returns 0 or the errno of the read that failed; `out`
// then keeps what was read before it.
int read_all(int fd, std::string& out);

// The whole file as bytes, or the errno of the open or read that failed.
int read_file(const std::string& path, std::string& out);

}  // namespace tarvex
