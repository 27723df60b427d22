#pragma once
// Core Foundation stand-in: reference-counted strings, and property lists
// (dictionaries, arrays, strings, numbers, booleans) as JSON values.
#include <atomic>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::platform {

// CFDictionaryRef / CFArrayRef contents. Booleans and numbers stay distinct,
// as CFBoolean and CFNumber do.
using CFPropertyList = nlohmann::ordered_json;

struct CFObject {
  virtual ~CFObject() = default;
  mutable std::atomic<int> ref_count{1};
};

struct CFStringObject final : CFObject {
  explicit CFStringObject(std::string t) : text(std::move(t)) {}
  std::string text;
};
using CFStringRef = const CFStringObject*;

// Create rule: the caller owns the result and releases it with CFRelease.
CFStringRef CFStringCreateWithText(std::string_view text);
// The UTF-8 text of a string; empty for null.
std::string CFStringGetText(CFStringRef s);

const void* CFRetain(const void* object);
void CFRelease(const void* object);

// Test support: the number of Core Foundation objects alive now.
long cf_live_objects_for_testing();

}  // namespace tarvex::platform

namespace tarvex::platform {
// A dictionary or array object (CFDictionaryRef, CFArrayRef).
struct CFPropertyListObject final : CFObject {
  explicit CFPropertyListObject(CFPropertyList v) : value(std::move(v)) {}
  CFPropertyList value;
};
using CFDictionaryRef = const CFPropertyListObject*;
CFDictionaryRef CFPropertyListCreate(CFPropertyList value);
}  // namespace tarvex::platform
