#pragma once
// Reading one key of a window-list dictionary as a typed value.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core_foundation.hpp"
#include "platform/objc_runtime.hpp"

namespace tarvex::winlens {

// Origin and size in global display points.
struct WindowPosition {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct UnknownValue {};

// unknown, number (32- and 64-bit integers, sign-extended), bool, text, or
// rect (only for the bounds dictionary).
using WindowValue = std::variant<UnknownValue, std::int64_t, bool, std::string, WindowPosition>;

WindowValue lookup_window_value(std::string_view key, CFDictionaryRef window);

// A string object's UTF-8 text; "" for nil. Invalid sequences become U+FFFD.
std::string nsstring_to_string(id string);

}  // namespace tarvex::winlens
