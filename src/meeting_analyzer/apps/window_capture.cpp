#include "meeting_analyzer/apps/window_capture.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "meeting_analyzer/apps/picture.hpp"
#include "platform/core_graphics.hpp"

namespace tarvex {
namespace {

namespace pf = platform;

using Held = std::unique_ptr<const void, pf::CFReleaser>;

const void* value_of(pf::CFDictionaryRef dict, const char* key) {
  Held k(pf::CFStringCreateWithText(key));
  const void* v = nullptr;
  return pf::CFDictionaryGetValueIfPresent(dict, k.get(), &v) ? v : nullptr;
}

std::optional<std::string> text_of(pf::CFDictionaryRef dict, const char* key) {
  const void* v = value_of(dict, key);
  if (!v || pf::CFGetTypeID(v) != pf::kCFStringTypeID) return std::nullopt;
  return pf::CFStringGetText(static_cast<pf::CFStringRef>(v));
}

std::optional<std::int64_t> integer_of(pf::CFDictionaryRef dict, const char* key) {
  const void* v = value_of(dict, key);
  if (!v || pf::CFGetTypeID(v) != pf::kCFNumberTypeID) return std::nullopt;
  std::int64_t n = 0;
  pf::CFNumberGetValue(static_cast<pf::CFNumberRef>(v), pf::kCFNumberSInt64Type, &n);
  return n;
}

// The window's own entry of the window server's list.
Result<Held> window_entry(std::uint32_t window_id) {
  Held list(pf::CGWindowListCopyWindowInfo(pf::kCGWindowListOptionIncludingWindow, window_id));
  if (!list) return fail(fmt::format("Failed to get the window server's entry of window {}", window_id));
  auto array = static_cast<pf::CFArrayRef>(list.get());
  for (pf::CFIndex i = 0; i < pf::CFArrayGetCount(array); ++i) {
    const void* entry = pf::CFArrayGetValueAtIndex(array, i);
    if (!entry || pf::CFGetTypeID(entry) != pf::kCFDictionaryTypeID) continue;
    auto dict = static_cast<pf::CFDictionaryRef>(entry);
    if (integer_of(dict, pf::kCGWindowNumber) == std::int64_t{window_id}) return Held(pf::CFRetain(dict));
  }
  return fail(fmt::format("Window {} not found", window_id));
}

bool is_capturable(pf::CFDictionaryRef w) {
  auto name = text_of(w, pf::kCGWindowName);
  auto owner = text_of(w, pf::kCGWindowOwnerName);
  if (!name || !owner) return false;
  if (*owner == "Window Server" && *name == "StatusIndicator") return false;
  return integer_of(w, pf::kCGWindowSharingState) != 0;
}

}  // namespace

Result<std::vector<std::uint32_t>> capturable_window_ids() {
  Held list(pf::CGWindowListCopyWindowInfo(pf::kCGWindowListOptionOnScreenOnly | pf::kCGWindowListExcludeDesktopElements,
                                           pf::kCGNullWindowID));
  if (!list) return fail("Failed to list the on-screen windows");
  auto array = static_cast<pf::CFArrayRef>(list.get());
  std::vector<std::uint32_t> ids;
  for (pf::CFIndex i = 0; i < pf::CFArrayGetCount(array); ++i) {
    const void* entry = pf::CFArrayGetValueAtIndex(array, i);
    if (!entry || pf::CFGetTypeID(entry) != pf::kCFDictionaryTypeID) continue;
    auto dict = static_cast<pf::CFDictionaryRef>(entry);
    auto number = integer_of(dict, pf::kCGWindowNumber);
    if (number && is_capturable(dict)) ids.push_back(static_cast<std::uint32_t>(*number));
  }
  return ids;
}

Result<pid_t> window_owner_pid(std::uint32_t window_id) {
  auto entry = window_entry(window_id);
  if (!entry) return fail(std::move(entry.error()));
  auto pid = integer_of(static_cast<pf::CFDictionaryRef>(entry->get()), pf::kCGWindowOwnerPID);
  if (!pid) return fail(fmt::format("Window {} has no owner pid", window_id));
  return static_cast<pid_t>(*pid);
}

Result<WindowOrigin> window_origin(std::uint32_t window_id) {
  auto entry = window_entry(window_id);
  if (!entry) return fail(std::move(entry.error()));
  const void* bounds = value_of(static_cast<pf::CFDictionaryRef>(entry->get()), pf::kCGWindowBounds);
  pf::CGRect rect{};
  if (!bounds || pf::CFGetTypeID(bounds) != pf::kCFDictionaryTypeID ||
      !pf::CGRectMakeWithDictionaryRepresentation(static_cast<pf::CFDictionaryRef>(bounds), &rect))
    return fail(fmt::format("Window {} has no bounds", window_id));
  return WindowOrigin{saturating_cast<std::int32_t>(rect.origin.x), saturating_cast<std::int32_t>(rect.origin.y)};
}

Result<std::string> window_name(std::uint32_t window_id) {
  auto entry = window_entry(window_id);
  if (!entry) return fail(std::move(entry.error()));
  auto name = text_of(static_cast<pf::CFDictionaryRef>(entry->get()), pf::kCGWindowName);
  if (!name) return fail(fmt::format("Window {} has no name", window_id));
  return *name;
}

Result<RgbaImage> capture_window_image(std::uint32_t window_id) {
  std::unique_ptr<const pf::CGImageObject, void (*)(pf::CGImageRef)> image(
      pf::CGWindowListCreateImage(pf::CGRectNull, pf::kCGWindowListOptionIncludingWindow, window_id,
                                  pf::kCGWindowImageDefault),
      pf::CGImageRelease);
  if (!image) return fail(fmt::format("Failed to capture window {}", window_id));
  if (pf::CGImageGetBitsPerPixel(image.get()) != 32 || pf::CGImageGetBitsPerComponent(image.get()) != 8)
    return fail(fmt::format("The picture of window {} is not 8-bit BGRA", window_id));
  Held data(pf::CGDataProviderCopyData(pf::CGImageGetDataProvider(image.get())));
  if (!data) return fail(fmt::format("Failed to read the picture of window {}", window_id));
  const std::size_t width = pf::CGImageGetWidth(image.get()), height = pf::CGImageGetHeight(image.get());
  const std::size_t stride = pf::CGImageGetBytesPerRow(image.get());
  auto bytes = static_cast<pf::CFDataRef>(data.get());
  if (stride < width * 4 || static_cast<std::size_t>(pf::CFDataGetLength(bytes)) < stride * height)
    return fail(fmt::format("The picture of window {} is shorter than its size", window_id));
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.pixels.resize(width * height * 4);
  const pf::UInt8* src = pf::CFDataGetBytePtr(bytes);
  for (std::size_t y = 0; y < height; ++y) {
    const pf::UInt8* row = src + y * stride;
    std::uint8_t* dst = out.pixels.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      dst[x * 4 + 0] = row[x * 4 + 2];
      dst[x * 4 + 1] = row[x * 4 + 1];
      dst[x * 4 + 2] = row[x * 4 + 0];
      dst[x * 4 + 3] = row[x * 4 + 3];
    }
  }
  return out;
}

}  // namespace tarvex
