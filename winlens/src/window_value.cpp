#include "window_value.hpp"

#include <cstdio>
#include <memory>

#include "platform/core_graphics.hpp"
#include "utf8.hpp"

namespace tarvex::winlens {
namespace {

constexpr std::string_view kBoundsKey = "kCGWindowBounds";

struct Released {
  void operator()(const void* cf) const { CFRelease(cf); }
};

}  // namespace

WindowValue lookup_window_value(std::string_view key, CFDictionaryRef window) {
  std::unique_ptr<const CFString, Released> cf_key{
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.data()),
                              static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false)};
  const void* value = nullptr;
  if (!cf_key || !CFDictionaryGetValueIfPresent(window, cf_key.get(), &value)) return UnknownValue{};

  const CFTypeID type = CFGetTypeID(value);
  if (type == CFNumberGetTypeID()) {
    const auto number = static_cast<CFNumberRef>(value);
    const CFNumberType storage = CFNumberGetType(number);
    if (storage == kCFNumberSInt32Type) {
      std::int32_t narrow = 0;
      if (!CFNumberGetValue(number, kCFNumberSInt32Type, &narrow)) return UnknownValue{};
      return std::int64_t{narrow};
    }
    if (storage == kCFNumberSInt64Type) {
      std::int64_t wide = 0;
      if (!CFNumberGetValue(number, kCFNumberSInt64Type, &wide)) return UnknownValue{};
      return wide;
    }
    std::fprintf(stderr, "Unsupported Number of typeId: %ld\n", static_cast<long>(storage));
    return UnknownValue{};
  }
  if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  if (type == CFStringGetTypeID()) return nsstring_to_string(cf_bridge(value));
  if (type == CFDictionaryGetTypeID() && key == kBoundsKey) {
    CGRect rect{};
    if (!CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(value), &rect)) rect = CGRect{};
    return WindowPosition{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
  }
  std::fprintf(stderr, "Unexpected type: %lu\n", static_cast<unsigned long>(type));
  return UnknownValue{};
}

std::string nsstring_to_string(id string) {
  static const SEL utf8_string = sel_registerName("UTF8String");
  const char* bytes = objc_msgSend<const char*>(string, utf8_string);
  if (bytes == nullptr) return {};
  return utf8_with_replacement(bytes);
}

}  // namespace tarvex::winlens
