#pragma once
// Core Graphics stand-in: screen-capture access, the window server's list of
// windows (the scene's "windows") and pictures of single windows (its
// "window_images"); docs/scene.md describes both.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/core_foundation.hpp"

namespace tarvex::platform {

bool CGPreflightScreenCaptureAccess();
// Asks the user when access is not determined; true when access is granted.
bool CGRequestScreenCaptureAccess();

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
// The null rectangle: for a window picture, the window's own bounds.
inline constexpr CGRect CGRectNull{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}, {0, 0}};

using CGWindowID = std::uint32_t;
using CGWindowListOption = std::uint32_t;
using CGWindowImageOption = std::uint32_t;
inline constexpr CGWindowID kCGNullWindowID = 0;
inline constexpr CGWindowListOption kCGWindowListOptionAll = 0;
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenAboveWindow = 1u << 1;
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenBelowWindow = 1u << 2;
inline constexpr CGWindowListOption kCGWindowListOptionIncludingWindow = 1u << 3;
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 1u << 4;
inline constexpr CGWindowImageOption kCGWindowImageDefault = 0;
inline constexpr CGWindowImageOption kCGWindowImageBoundsIgnoreFraming = 1u << 0;
inline constexpr CGWindowImageOption kCGWindowImageShouldBeOpaque = 1u << 1;
inline constexpr CGWindowImageOption kCGWindowImageBestResolution = 1u << 3;
inline constexpr CGWindowImageOption kCGWindowImageNominalResolution = 1u << 4;

// Keys of a window's dictionary.
inline constexpr const char* kCGWindowNumber = "kCGWindowNumber";
inline constexpr const char* kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kCGWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kCGWindowName = "kCGWindowName";
inline constexpr const char* kCGWindowLayer = "kCGWindowLayer";
inline constexpr const char* kCGWindowBounds = "kCGWindowBounds";
inline constexpr const char* kCGWindowIsOnscreen = "kCGWindowIsOnscreen";
inline constexpr const char* kCGWindowSharingState = "kCGWindowSharingState";

// The windows front to back, as dictionaries of typed values (an absent
// entry of the scene is a NULL entry); the caller owns the array. NULL when
// the list cannot be had: a malformed "windows", or a scene fault.
// kCGWindowListOptionOnScreenOnly keeps the windows whose
// kCGWindowIsOnscreen is true; kCGWindowListOptionIncludingWindow lists only
// the window numbered `relative_to_window`. The scene has no desktop
// elements, and the above/below options are not modelled.
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window);

// Reads the "X", "Y", "Width" and "Height" numbers of a bounds dictionary;
// false (and `rect` untouched) when one is missing or not a number.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);

// ---- window pictures ----
struct CGDataProvider;
using CGDataProviderRef = const CGDataProvider*;

struct CGImageObject;
using CGImageRef = const CGImageObject*;

// A picture of the window alone (kCGWindowListOptionIncludingWindow with its
// number); the caller releases it. 8-bit B, G, R, A pixels, rows padded to a
// multiple of 64 bytes. NULL without a picture for the window, when its PNG
// cannot be read, or for a scene fault. `screen_bounds` and `image_option`
// do not change the picture.
CGImageRef CGWindowListCreateImage(CGRect screen_bounds, CGWindowListOption option, CGWindowID window,
                                   CGWindowImageOption image_option);
std::size_t CGImageGetWidth(CGImageRef image);
std::size_t CGImageGetHeight(CGImageRef image);
std::size_t CGImageGetBytesPerRow(CGImageRef image);
std::size_t CGImageGetBitsPerPixel(CGImageRef image);
std::size_t CGImageGetBitsPerComponent(CGImageRef image);
// Get rule: the provider lives as long as the image.
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);
// Create rule: a copy of the pixel rows.
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider);
void CGImageRelease(CGImageRef image);

}  // namespace tarvex::platform
