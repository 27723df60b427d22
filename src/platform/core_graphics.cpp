#include "platform/core_graphics.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "png.hpp"
#include "platform/faults.hpp"
#include "platform/permission_store.hpp"
#include "platform/scene.hpp"
#include "platform/scene_values.hpp"

namespace tarvex::platform {

struct CGDataProvider {
  const std::vector<UInt8>* bytes = nullptr;
};

struct CGImageObject final : CFObject {
  CFTypeID type_id() const override { return kCGImageTypeID; }
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  std::vector<UInt8> bytes;
  CGDataProvider provider{&bytes};
};

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "tarvex_recorder::platform::core_graphics";
constexpr std::size_t kRowAlignment = 64;

// The dictionary's value for `key` as an integer (any number storage).
std::optional<std::int64_t> integer_value(CFDictionaryRef window, const char* key) {
  CFHolder k(CFStringCreateWithText(key));
  const void* v = nullptr;
  if (!CFDictionaryGetValueIfPresent(window, k.get(), &v) || CFGetTypeID(v) != kCFNumberTypeID) return std::nullopt;
  std::int64_t n = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n)) return std::nullopt;
  return n;
}

bool is_on_screen(CFDictionaryRef window) {
  CFHolder k(CFStringCreateWithText(kCGWindowIsOnscreen));
  const void* v = nullptr;
  return CFDictionaryGetValueIfPresent(window, k.get(), &v) && CFGetTypeID(v) == kCFBooleanTypeID &&
         CFBooleanGetValue(static_cast<CFBooleanRef>(v));
}

// The scene's windows as dictionaries, front to back; throws SceneValueError
// for a malformed list.
std::vector<CFHolder> scene_windows(const json& document) {
  std::vector<CFHolder> out;
  auto found = document.find("windows");
  if (found == document.end() || found->is_null()) return out;
  if (!found->is_array()) throw SceneValueError{"\"windows\" is not an array"};
  for (std::size_t i = 0; i < found->size(); ++i) {
    const json& entry = (*found)[i];
    const std::string where = fmt::format("windows[{}]", i);
    if (entry.is_null()) {
      out.emplace_back(nullptr);
      continue;
    }
    if (!entry.is_object()) throw SceneValueError{where + " is neither an object nor null"};
    out.push_back(cf_dictionary_from_scene(entry, where));
  }
  return out;
}

}  // namespace

bool CGPreflightScreenCaptureAccess() {
  auto st = permission_status(PermissionKind::ScreenCapture);
  return !st.raw && st.state == PermissionState::Authorized;
}

bool CGRequestScreenCaptureAccess() {
  return permission_request(PermissionKind::ScreenCapture).state == PermissionState::Authorized;
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window) {
  const bool including = option & kCGWindowListOptionIncludingWindow;
  if (platform_fault("CGWindowListCopyWindowInfo",
                     {.window = including ? std::optional(relative_to_window) : std::nullopt, .options = option}))
    return nullptr;
  auto scene = active_scene();
  std::vector<CFHolder> windows;
  try {
    windows = scene_windows(scene->document);
  } catch (const SceneValueError& e) {
    TLOG_WARN(kTarget, fmt::format("The scene's windows cannot be listed: {}", e.message));
    return nullptr;
  }
  std::vector<const void*> listed;
  for (const auto& w : windows) {
    auto dict = static_cast<CFDictionaryRef>(w.get());
    if (including) {
      if (!dict || integer_value(dict, kCGWindowNumber) != std::int64_t{relative_to_window}) continue;
    } else if ((option & kCGWindowListOptionOnScreenOnly) && dict && !is_on_screen(dict)) {
      continue;
    }
    listed.push_back(dict);
  }
  return CFArrayCreate(nullptr, listed.data(), static_cast<CFIndex>(listed.size()));
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect) {
  static constexpr std::array<const char*, 4> names{"X", "Y", "Width", "Height"};
  std::array<double, 4> parts{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    CFHolder key(CFStringCreateWithText(names[i]));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(dict, key.get(), &value) || CFGetTypeID(value) != kCFNumberTypeID) return false;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &parts[i]);
  }
  *rect = CGRect{{parts[0], parts[1]}, {parts[2], parts[3]}};
  return true;
}

CGImageRef CGWindowListCreateImage(CGRect, CGWindowListOption option, CGWindowID window, CGWindowImageOption) {
  if (!(option & kCGWindowListOptionIncludingWindow)) return nullptr;
  if (platform_fault("CGWindowListCreateImage", {.window = window})) return nullptr;
  auto scene = active_scene();
  const std::filesystem::path* path = nullptr;
  for (const auto& [number, p] : scene->window_images)
    if (number == window) path = &p;
  if (!path) return nullptr;
  std::ifstream file(*path, std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file) return nullptr;
  auto bgra = decode_png_bgra(png);
  if (!bgra) return nullptr;
  auto* image = new CGImageObject;
  image->width = bgra->width;
  image->height = bgra->height;
  image->bytes_per_row = (image->width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  image->bytes.assign(image->bytes_per_row * image->height, 0);
  for (std::size_t y = 0; y < image->height; ++y)
    std::memcpy(image->bytes.data() + y * image->bytes_per_row, bgra->pixels.data() + y * image->width * 4,
                image->width * 4);
  return image;
}

std::size_t CGImageGetWidth(CGImageRef image) { return image ? image->width : 0; }
std::size_t CGImageGetHeight(CGImageRef image) { return image ? image->height : 0; }
std::size_t CGImageGetBytesPerRow(CGImageRef image) { return image ? image->bytes_per_row : 0; }
std::size_t CGImageGetBitsPerPixel(CGImageRef image) { return image ? 32 : 0; }
std::size_t CGImageGetBitsPerComponent(CGImageRef image) { return image ? 8 : 0; }
CGDataProviderRef CGImageGetDataProvider(CGImageRef image) { return image ? &image->provider : nullptr; }

CFDataRef CGDataProviderCopyData(CGDataProviderRef provider) {
  if (!provider) return nullptr;
  return new CFDataObject(*provider->bytes);
}

void CGImageRelease(CGImageRef image) {
  if (image) CFRelease(image);
}

}  // namespace tarvex::platform
