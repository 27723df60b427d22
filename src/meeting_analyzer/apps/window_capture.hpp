#pragma once
// Window listing and capture for the analyzers: which windows may be
// captured, and for one window number its owner, name, origin and picture.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "meeting_analyzer/utils.hpp"
#include "result.hpp"

namespace tarvex {

// The on-screen windows that have a name and an owner name and may be shared,
// without the window server's status indicator; their numbers, front to back.
Result<std::vector<std::uint32_t>> capturable_window_ids();

struct WindowOrigin {
  std::int32_t x = 0, y = 0;  // screen points, truncated toward zero
};

// Each reads the window's entry of the window server anew; a window that is
// gone fails.
Result<pid_t> window_owner_pid(std::uint32_t window_id);
Result<WindowOrigin> window_origin(std::uint32_t window_id);
Result<std::string> window_name(std::uint32_t window_id);

// The window alone, in pixels.
Result<RgbaImage> capture_window_image(std::uint32_t window_id);

}  // namespace tarvex
