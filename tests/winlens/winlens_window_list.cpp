// Compiled against winlens's headers only (its include path names the same
// header paths as the recorder's).
#include <string>

#include "platform/core_foundation.hpp"
#include "platform/core_graphics.hpp"
#include "window_list_description.hpp"

namespace tarvex::test {
namespace {

namespace w = tarvex::winlens;

struct WinlensApi {
  static CFKind kind(const void* v) {
    const auto t = w::CFGetTypeID(v);
    if (t == w::CFNullGetTypeID()) return CFKind::Null;
    if (t == w::CFStringGetTypeID()) return CFKind::String;
    if (t == w::CFNumberGetTypeID()) return CFKind::Number;
    if (t == w::CFBooleanGetTypeID()) return CFKind::Boolean;
    if (t == w::CFArrayGetTypeID()) return CFKind::Array;
    if (t == w::CFDictionaryGetTypeID()) return CFKind::Dictionary;
    return CFKind::Other;
  }
  static std::string text(const void* v) {
    return w::objc_msgSend<const char*>(w::cf_bridge(v), w::sel_registerName("UTF8String"));
  }
  static bool boolean(const void* v) { return w::CFBooleanGetValue(static_cast<w::CFBooleanRef>(v)); }
  static nlohmann::json number(const void* v) {
    auto n = static_cast<w::CFNumberRef>(v);
    switch (w::CFNumberGetType(n)) {
      case w::kCFNumberSInt32Type: {
        std::int32_t x = 0;
        w::CFNumberGetValue(n, w::kCFNumberSInt32Type, &x);
        return {{"int32", x}};
      }
      case w::kCFNumberSInt64Type: {
        std::int64_t x = 0;
        w::CFNumberGetValue(n, w::kCFNumberSInt64Type, &x);
        return {{"int64", x}};
      }
      case w::kCFNumberFloat32Type: {
        float x = 0;
        w::CFNumberGetValue(n, w::kCFNumberFloat32Type, &x);
        return {{"float32", x}};
      }
      case w::kCFNumberFloat64Type: {
        double x = 0;
        w::CFNumberGetValue(n, w::kCFNumberFloat64Type, &x);
        return {{"float64", x}};
      }
      default: return "unknown number type";
    }
  }
  static long count(const void* v) { return w::CFArrayGetCount(static_cast<w::CFArrayRef>(v)); }
  static const void* at(const void* v, long i) { return w::CFArrayGetValueAtIndex(static_cast<w::CFArrayRef>(v), i); }
  static const void* lookup(const void* v, const std::string& key) {
    w::CFStringRef k = w::CFStringCreateWithBytes(nullptr, reinterpret_cast<const w::UInt8*>(key.data()),
                                                  static_cast<w::CFIndex>(key.size()), w::kCFStringEncodingUTF8, false);
    const void* found = nullptr;
    const bool present = w::CFDictionaryGetValueIfPresent(static_cast<w::CFDictionaryRef>(v), k, &found);
    w::CFRelease(k);
    return present ? found : nullptr;
  }
};

}  // namespace

nlohmann::json winlens_window_list(std::uint32_t option, const nlohmann::json& schema) {
  w::CFArrayRef list = w::CGWindowListCopyWindowInfo(option, w::kCGNullWindowID);
  nlohmann::json out = describe_list<WinlensApi>(list, schema);
  if (list) w::CFRelease(list);
  return out;
}

}  // namespace tarvex::test
