#include "platform/core_foundation.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utf8.hpp"

namespace tarvex::winlens {
namespace {

enum : CFTypeID {
  kStringTypeID = 7,
  kNullTypeID = 16,
  kDictionaryTypeID = 18,
  kArrayTypeID = 19,
  kBooleanTypeID = 21,
  kNumberTypeID = 22,
};

template <typename To, typename From>
bool convert_number(From from, To& to) {
  if constexpr (std::is_integral_v<To>) {
    if constexpr (std::is_floating_point_v<From>) {
      if (!std::isfinite(from)) {
        to = 0;
        return false;
      }
      const long double whole = std::trunc(static_cast<long double>(from));
      if (whole < static_cast<long double>(std::numeric_limits<To>::min())) {
        to = std::numeric_limits<To>::min();
        return false;
      }
      if (whole > static_cast<long double>(std::numeric_limits<To>::max())) {
        to = std::numeric_limits<To>::max();
        return false;
      }
      to = static_cast<To>(whole);
      return whole == static_cast<long double>(from);
    } else {
      to = static_cast<To>(from);
      return std::in_range<To>(from);
    }
  } else {
    to = static_cast<To>(from);
    if constexpr (std::is_floating_point_v<From>) {
      if (std::isnan(from)) return true;
    }
    return static_cast<long double>(to) == static_cast<long double>(from);
  }
}

}  // namespace

struct CFObject : objc_object {
  CFObject(CFTypeID type, bool immortal = false) : type_id{type}, immortal{immortal} {}
  const CFTypeID type_id;
  const bool immortal;
  std::atomic<long> retain_count{1};
};

struct CFString : CFObject {
  explicit CFString(std::string text) : CFObject{kStringTypeID}, bytes{std::move(text)} {}
  const char* class_name() const override { return "__NSCFString"; }
  MessageReply receive(SEL op) override {
    static const SEL utf8_string = sel_registerName("UTF8String");
    if (op == utf8_string) return bytes.c_str();
    return CFObject::receive(op);
  }
  const std::string bytes;
};

struct CFNumber : CFObject {
  using Storage = std::variant<std::int32_t, std::int64_t, float, double>;
  CFNumber(CFNumberType type, Storage value) : CFObject{kNumberTypeID}, type{type}, value{value} {}
  const char* class_name() const override { return "__NSCFNumber"; }
  const CFNumberType type;
  const Storage value;
};

struct CFBoolean : CFObject {
  explicit CFBoolean(bool value) : CFObject{kBooleanTypeID, true}, value{value} {}
  const char* class_name() const override { return "__NSCFBoolean"; }
  const bool value;
};

struct CFNull : CFObject {
  CFNull() : CFObject{kNullTypeID, true} {}
  const char* class_name() const override { return "NSNull"; }
};

struct CFArray : CFObject {
  CFArray() : CFObject{kArrayTypeID} {}
  ~CFArray() override {
    for (const void* value : values)
      if (value) CFRelease(value);
  }
  const char* class_name() const override { return "__NSCFArray"; }
  std::vector<const void*> values;
};

struct CFDictionary : CFObject {
  CFDictionary() : CFObject{kDictionaryTypeID} {}
  ~CFDictionary() override {
    for (auto [key, value] : entries) {
      CFRelease(key);
      CFRelease(value);
    }
  }
  const char* class_name() const override { return "__NSCFDictionary"; }
  std::vector<std::pair<CFStringRef, const void*>> entries;
};

namespace {

const CFObject* object_of(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }

const CFBoolean true_value{true};
const CFBoolean false_value{false};
const CFNull null_value;

}  // namespace

const CFBooleanRef kCFBooleanTrue = &true_value;
const CFBooleanRef kCFBooleanFalse = &false_value;
const CFNullRef kCFNull = &null_value;

CFTypeID CFGetTypeID(CFTypeRef cf) { return object_of(cf)->type_id; }
CFTypeID CFStringGetTypeID() { return kStringTypeID; }
CFTypeID CFNumberGetTypeID() { return kNumberTypeID; }
CFTypeID CFBooleanGetTypeID() { return kBooleanTypeID; }
CFTypeID CFNullGetTypeID() { return kNullTypeID; }
CFTypeID CFArrayGetTypeID() { return kArrayTypeID; }
CFTypeID CFDictionaryGetTypeID() { return kDictionaryTypeID; }

CFTypeRef CFRetain(CFTypeRef cf) {
  const CFObject* object = object_of(cf);
  if (!object->immortal) const_cast<CFObject*>(object)->retain_count.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) {
    std::fprintf(stderr, "CFRelease called with NULL\n");
    std::abort();
  }
  auto* object = const_cast<CFObject*>(object_of(cf));
  if (object->immortal) return;
  if (object->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return nullptr;
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (!is_valid_utf8(text)) return nullptr;
  return new CFString{std::move(text)};
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  switch (type) {
    case kCFNumberSInt32Type: return new CFNumber{type, *static_cast<const std::int32_t*>(value)};
    case kCFNumberSInt64Type: return new CFNumber{type, *static_cast<const std::int64_t*>(value)};
    case kCFNumberFloat32Type: return new CFNumber{type, *static_cast<const float*>(value)};
    case kCFNumberFloat64Type: return new CFNumber{type, *static_cast<const double*>(value)};
    default: return nullptr;
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number->type; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  return std::visit(
      [&](auto stored) -> bool {
        switch (type) {
          case kCFNumberSInt32Type: return convert_number(stored, *static_cast<std::int32_t*>(value));
          case kCFNumberSInt64Type: return convert_number(stored, *static_cast<std::int64_t*>(value));
          case kCFNumberFloat32Type: return convert_number(stored, *static_cast<float*>(value));
          case kCFNumberFloat64Type: return convert_number(stored, *static_cast<double*>(value));
          default: return false;
        }
      },
      number->value);
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->value; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count) {
  auto* array = new CFArray;
  array->values.reserve(static_cast<std::size_t>(count));
  for (CFIndex i = 0; i < count; ++i) array->values.push_back(values[i] ? CFRetain(values[i]) : nullptr);
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(array->values.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  return array->values.at(static_cast<std::size_t>(index));
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count) {
  auto* dict = new CFDictionary;
  for (CFIndex i = 0; i < count; ++i) {
    CFRetain(keys[i]);
    CFRetain(values[i]);
    dict->entries.emplace_back(static_cast<CFStringRef>(keys[i]), values[i]);
  }
  return dict;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
  if (CFGetTypeID(key) != kStringTypeID) return false;
  const std::string& wanted = static_cast<CFStringRef>(key)->bytes;
  for (auto [entry_key, entry_value] : dict->entries) {
    if (entry_key->bytes == wanted) {
      if (value) *value = entry_value;
      return true;
    }
  }
  return false;
}

id cf_bridge(CFTypeRef cf) { return cf ? const_cast<CFObject*>(object_of(cf)) : nil; }

}  // namespace tarvex::winlens
