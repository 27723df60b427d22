#include "meeting_analyzer/utils.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "logging.hpp"
#include "platform/app_kit.hpp"
#include "platform/core_graphics.hpp"
#include "rpc/sealed.hpp"

namespace tarvex {
namespace {

namespace pf = platform;

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::utils";
constexpr double kFallbackScaleFactor = 2.0;
constexpr int kJpegQuality = 75;

// Window-dictionary keys, made once: the monitor lists windows up to five
// times a second.
struct WindowKeys {
  pf::CFStringRef number = pf::CFStringCreateWithText(pf::kCGWindowNumber);
  pf::CFStringRef owner_pid = pf::CFStringCreateWithText(pf::kCGWindowOwnerPID);
  pf::CFStringRef on_screen = pf::CFStringCreateWithText(pf::kCGWindowIsOnscreen);
  pf::CFStringRef layer = pf::CFStringCreateWithText(pf::kCGWindowLayer);
  pf::CFStringRef name = pf::CFStringCreateWithText(pf::kCGWindowName);
  pf::CFStringRef bounds = pf::CFStringCreateWithText(pf::kCGWindowBounds);
  pf::CFStringRef x = pf::CFStringCreateWithText("X");
  pf::CFStringRef y = pf::CFStringCreateWithText("Y");
  pf::CFStringRef width = pf::CFStringCreateWithText("Width");
  pf::CFStringRef height = pf::CFStringCreateWithText("Height");
};

const WindowKeys& window_keys() {
  static const WindowKeys* keys = new WindowKeys;
  return *keys;
}

const void* value_of(pf::CFDictionaryRef dict, pf::CFStringRef key) {
  const void* v = nullptr;
  return pf::CFDictionaryGetValueIfPresent(dict, key, &v) ? v : nullptr;
}

template <class T>
std::optional<T> number_of(pf::CFDictionaryRef dict, pf::CFStringRef key, pf::CFNumberType type) {
  const void* v = value_of(dict, key);
  if (!v || pf::CFGetTypeID(v) != pf::kCFNumberTypeID) return std::nullopt;
  T out{};
  pf::CFNumberGetValue(static_cast<pf::CFNumberRef>(v), type, &out);
  return out;
}

std::optional<WindowInfo> window_info(pf::CFDictionaryRef dict) {
  const WindowKeys& k = window_keys();
  auto number = number_of<std::int64_t>(dict, k.number, pf::kCFNumberSInt64Type);
  auto owner = number_of<std::int32_t>(dict, k.owner_pid, pf::kCFNumberSInt32Type);
  if (!number || !owner) return std::nullopt;
  WindowInfo w;
  w.window_id = static_cast<std::uint32_t>(*number);
  w.owner_pid = *owner;
  w.window_layer = number_of<std::int32_t>(dict, k.layer, pf::kCFNumberSInt32Type).value_or(0);
  const void* on_screen = value_of(dict, k.on_screen);
  const bool is_on_screen = on_screen && pf::CFGetTypeID(on_screen) == pf::kCFBooleanTypeID &&
                            pf::CFBooleanGetValue(static_cast<pf::CFBooleanRef>(on_screen));
  w.is_minimized = w.window_layer < 0 && !is_on_screen;
  const void* name = value_of(dict, k.name);
  if (name && pf::CFGetTypeID(name) == pf::kCFStringTypeID) w.title = pf::CFStringGetText(static_cast<pf::CFStringRef>(name));
  const void* bounds = value_of(dict, k.bounds);
  if (bounds && pf::CFGetTypeID(bounds) == pf::kCFDictionaryTypeID) {
    auto b = static_cast<pf::CFDictionaryRef>(bounds);
    w.x = number_of<double>(b, k.x, pf::kCFNumberFloat64Type).value_or(0);
    w.y = number_of<double>(b, k.y, pf::kCFNumberFloat64Type).value_or(0);
    w.width = number_of<double>(b, k.width, pf::kCFNumberFloat64Type).value_or(0);
    w.height = number_of<double>(b, k.height, pf::kCFNumberFloat64Type).value_or(0);
  }
  return w;
}

}  // namespace

std::string window_info_text(const WindowInfo& w) {
  return fmt::format(
      "WindowInfo {{ window_id: {}, owner_pid: {}, is_minimized: {}, window_layer: {}, title: {}, x: {}, y: {}, "
      "width: {}, height: {} }}",
      w.window_id, w.owner_pid, w.is_minimized, w.window_layer, log::debug_quote(w.title), json::format_debug(w.x),
      json::format_debug(w.y), json::format_debug(w.width), json::format_debug(w.height));
}

Result<std::vector<WindowInfo>> get_all_windows() {
  std::unique_ptr<const void, pf::CFReleaser> list(pf::CGWindowListCopyWindowInfo(pf::kCGWindowListOptionAll, pf::kCGNullWindowID));
  if (!list) {
    TLOG_ERROR(kTarget, "Failed to get window list", {{"error_type", "window_list_failed"}});
    return fail("Failed to get window list");
  }
  auto array = static_cast<pf::CFArrayRef>(list.get());
  std::vector<WindowInfo> windows;
  for (pf::CFIndex i = 0; i < pf::CFArrayGetCount(array); ++i) {
    const void* entry = pf::CFArrayGetValueAtIndex(array, i);
    if (!entry || pf::CFGetTypeID(entry) != pf::kCFDictionaryTypeID) continue;
    if (auto w = window_info(static_cast<pf::CFDictionaryRef>(entry))) windows.push_back(std::move(*w));
  }
  return windows;
}

double get_device_scale_factor() {
  static const pf::SEL main_screen = pf::sel_registerName("mainScreen");
  static const pf::SEL backing_scale_factor = pf::sel_registerName("backingScaleFactor");
  pf::AutoreleasePool pool;
  pf::Class screen_class = pf::objc_getClass("NSScreen");
  if (!screen_class) {
    TLOG_WARN(kTarget, "Failed to get NSScreen class");
    return kFallbackScaleFactor;
  }
  pf::id screen = pf::objc_msgSend<pf::id>(screen_class, main_screen);
  if (!screen) {
    TLOG_WARN(kTarget, "Failed to get main screen");
    return kFallbackScaleFactor;
  }
  return pf::objc_msgSend<double>(screen, backing_scale_factor);
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) return fail(tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_444, kJpegQuality, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> held(jpeg, tjFree);
  if (rc != 0) return fail(tjGetErrorStr2(handle.get()));
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

Result<std::string> image_to_jpeg_data_url(const RgbaImage& image) {
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail(fmt::format("Image data of {} bytes does not fit a {}x{} RGBA image", image.pixels.size(), image.width,
                            image.height));
  auto jpeg = encode_jpeg(reduce_to_half(image));
  if (!jpeg) return fail(std::move(jpeg.error()));
  return "data:image/jpeg;base64," + base64_encode(jpeg->data(), jpeg->size());
}

}  // namespace tarvex
