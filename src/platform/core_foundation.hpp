#pragma once
// Core Foundation stand-in: reference-counted strings, numbers that keep
// their storage type, booleans, null, arrays, dictionaries and data, with the
// Create/Copy ownership rule and CFRelease.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::platform {

using CFTypeRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using Boolean = bool;
using UInt8 = std::uint8_t;
using CFStringEncoding = std::uint32_t;
struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// Type ids as Core Foundation numbers them; the stand-in's other types
// (accessibility elements and values, images) follow.
enum : CFTypeID {
  kCFStringTypeID = 7,
  kCFNullTypeID = 16,
  kCFDictionaryTypeID = 18,
  kCFArrayTypeID = 19,
  kCFDataTypeID = 20,
  kCFBooleanTypeID = 21,
  kCFNumberTypeID = 22,
  kAXUIElementTypeID = 100,
  kAXValueTypeID = 101,
  kCGImageTypeID = 102,
};

struct CFObject {
  // Immortal objects (the booleans and null) are never counted or freed.
  explicit CFObject(bool immortal = false);
  virtual ~CFObject();
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;
  virtual CFTypeID type_id() const = 0;
  // Content equality for CFEqual; objects of one type only.
  virtual bool equals(const CFObject& other) const { return this == &other; }
  // Equal objects hash alike (CFHash).
  virtual std::size_t hash() const { return std::hash<const void*>()(this); }
  const bool immortal;
  mutable std::atomic<int> ref_count{1};
};

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFNullGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFDataGetTypeID();

CFTypeRef CFRetain(CFTypeRef cf);
// Releasing NULL does nothing (the program's callers rely on that).
void CFRelease(CFTypeRef cf);
// Same type and same content (strings, numbers by value, arrays and
// dictionaries member by member, accessibility elements by element).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
using CFHashCode = unsigned long;
CFHashCode CFHash(CFTypeRef cf);

// ---- strings ----
struct CFStringObject final : CFObject {
  explicit CFStringObject(std::string t) : text(std::move(t)) {}
  CFTypeID type_id() const override { return kCFStringTypeID; }
  bool equals(const CFObject& other) const override;
  const std::string text;
};
using CFStringRef = const CFStringObject*;

// Create rule: the caller owns the result and releases it with CFRelease.
CFStringRef CFStringCreateWithText(std::string_view text);
// NULL when the bytes are not valid in the encoding (only UTF-8 is known).
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);
// The UTF-8 text of a string; empty for null.
std::string CFStringGetText(CFStringRef s);

// ---- numbers ----
enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13,
};
struct CFNumberObject final : CFObject {
  using Storage = std::variant<std::int32_t, std::int64_t, float, double>;
  CFNumberObject(CFNumberType t, Storage v) : type(t), value(v) {}
  CFTypeID type_id() const override { return kCFNumberTypeID; }
  bool equals(const CFObject& other) const override;
  const CFNumberType type;
  const Storage value;
};
using CFNumberRef = const CFNumberObject*;
// Storage types SInt32 (Int), SInt64, Float32 and Float64 (Double); others give NULL.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
CFNumberType CFNumberGetType(CFNumberRef number);
// Converts the stored value to `type`; false when that loses information
// (the converted value is still written).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// ---- booleans and null ----
struct CFBooleanObject final : CFObject {
  explicit CFBooleanObject(bool v) : CFObject(true), value(v) {}
  CFTypeID type_id() const override { return kCFBooleanTypeID; }
  const bool value;
};
using CFBooleanRef = const CFBooleanObject*;
struct CFNullObject final : CFObject {
  CFNullObject() : CFObject(true) {}
  CFTypeID type_id() const override { return kCFNullTypeID; }
};
using CFNullRef = const CFNullObject*;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFNullRef kCFNull;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- arrays and dictionaries ----
struct CFArrayObject final : CFObject {
  ~CFArrayObject() override;
  CFTypeID type_id() const override { return kCFArrayTypeID; }
  bool equals(const CFObject& other) const override;
  std::vector<CFTypeRef> values;  // retained; a NULL value is an absent entry
};
using CFArrayRef = const CFArrayObject*;
// The array retains its values; NULL values stay NULL.
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count);
CFIndex CFArrayGetCount(CFArrayRef array);
// Get rule: the array keeps ownership.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

struct CFDictionaryObject final : CFObject {
  ~CFDictionaryObject() override;
  CFTypeID type_id() const override { return kCFDictionaryTypeID; }
  bool equals(const CFObject& other) const override;
  std::vector<std::pair<CFStringRef, CFTypeRef>> entries;  // retained, in creation order
};
using CFDictionaryRef = const CFDictionaryObject*;
// Keys are strings, compared by content; a later duplicate key replaces the value.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

// ---- data ----
struct CFDataObject final : CFObject {
  explicit CFDataObject(std::vector<UInt8> b) : bytes(std::move(b)) {}
  CFTypeID type_id() const override { return kCFDataTypeID; }
  const std::vector<UInt8> bytes;
};
using CFDataRef = const CFDataObject*;
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

// ---- property lists as JSON, for the stand-in and its callers ----
// Objects become dictionaries (in member order), arrays arrays, texts
// strings, booleans booleans, null kCFNull; integers SInt32 when they fit,
// else SInt64; other numbers Float64.
using CFPropertyList = nlohmann::ordered_json;
// Typed as a dictionary, as callers use it; a list that is not an object
// gives its own type, which CFGetTypeID tells.
CFDictionaryRef CFPropertyListCreate(const CFPropertyList& list);
// The reverse, for readers of dictionaries built above: numbers by their
// stored value, NULL array entries and other types as null.
CFPropertyList cf_property_list_json(CFTypeRef cf);

// Test support: the number of Core Foundation objects alive now.
long cf_live_objects_for_testing();

// Releases on scope exit (NULL is fine), for the stand-in's own code.
struct CFReleaser {
  void operator()(CFTypeRef cf) const {
    if (cf) CFRelease(cf);
  }
};

}  // namespace tarvex::platform
