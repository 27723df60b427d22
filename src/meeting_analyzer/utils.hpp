#pragma once
// What classification and the meeting analyzers share: the window server's
// list, the display scale factor, and window pictures as JPEG data URLs.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "result.hpp"

namespace tarvex {

// One window of the window server's list.
struct WindowInfo {
  std::uint32_t window_id = 0;
  std::int32_t owner_pid = 0;
  // On a negative layer and not on screen: a normal window (layer 0) is never
  // minimized, whether on screen or not.
  bool is_minimized = false;
  std::int32_t window_layer = 0;
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowInfo&) const = default;
};

// "WindowInfo { window_id: 7, owner_pid: 42, ... }", as log records show it.
std::string window_info_text(const WindowInfo& w);

// All windows, in the window server's order (front to back); entries without a
// number or an owner pid are left out. A list that cannot be had logs ERROR
// and fails with "Failed to get window list".
Result<std::vector<WindowInfo>> get_all_windows();

// The main display's backing scale factor; 2.0, with a WARN, when AppKit
// cannot tell it.
double get_device_scale_factor();

// 8 bits per channel, rows from the top, no padding.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B, A
};
struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // R, G, B
};

// Alpha dropped, then each side halved (rounded down) with a Lanczos-3
// filter widened by the reduction ratio: vertical pass first, then
// horizontal; rounded and clamped to 0..255. The pixels must fill the image.
RgbImage reduce_to_half(const RgbaImage& image);
// Baseline JPEG, quality 75, 4:4:4, JFIF; fails for a side of 0 or above 65535.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image);
// "data:image/jpeg;base64," and the JPEG of the halved image.
Result<std::string> image_to_jpeg_data_url(const RgbaImage& image);

}  // namespace tarvex
