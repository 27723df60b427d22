#pragma once
// Stand-in for the Core Graphics window list: the window server's on-screen
// windows, front to back, as dictionaries of typed values, taken from the
// "windows" of the scene.

#include <cstdint>

#include "platform/core_foundation.hpp"

namespace tarvex::winlens {

using CGFloat = double;
struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
};
struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

using CGWindowID = std::uint32_t;
using CGWindowListOption = std::uint32_t;
inline constexpr CGWindowID kCGNullWindowID = 0;
inline constexpr CGWindowListOption kCGWindowListOptionAll = 0;
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 1u << 4;

// The caller owns the array (CFRelease). NULL when the list cannot be had,
// which here means a scene that cannot be read or whose windows are malformed.
// With kCGWindowListOptionOnScreenOnly only windows whose kCGWindowIsOnscreen is
// true are listed. The scene has no desktop elements, so excluding them changes
// nothing; only lists relative to no window (kCGNullWindowID) are modelled.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window);

// Reads the "X", "Y", "Width" and "Height" numbers of a bounds dictionary;
// false (and `rect` untouched) when one is missing or not a number.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);

}  // namespace tarvex::winlens
