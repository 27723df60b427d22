#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <node_api.h>

#include "window_value.hpp"

namespace tarvex::winlens {

struct ActiveWindowInfo {
  std::string title;
  std::string process_path;
  std::string app_name;
  std::string window_id;
  std::uint32_t process_id = 0;
  WindowPosition position;
};

// The frontmost application's frontmost on-screen window of at least 50 by 50
// points that has a numeric window number; nothing when there is none.
std::optional<ActiveWindowInfo> find_active_window();

// Sets `position` ({x, y, width, height}) on `result`.
napi_status create_position_object(napi_env env, napi_value result, const WindowPosition& position);

napi_value get_active_window(napi_env env, napi_callback_info info);

}  // namespace tarvex::winlens
