#include "platform/core_foundation.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

namespace tarvex::platform {
namespace {

std::atomic<long> g_live{0};

const CFObject* object_of(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char lead = byte(i);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char c = byte(i + k);
      if (c < low || c > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    i += extra + 1;
  }
  return true;
}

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

const CFBooleanObject g_true{true};
const CFBooleanObject g_false{false};
const CFNullObject g_null;

}  // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;
const CFNullRef kCFNull = &g_null;

CFObject::CFObject(bool immortal_object) : immortal(immortal_object) {
  if (!immortal) g_live.fetch_add(1, std::memory_order_relaxed);
}

CFObject::~CFObject() {
  if (!immortal) g_live.fetch_sub(1, std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return object_of(cf)->type_id(); }
CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }
CFTypeID CFNumberGetTypeID() { return kCFNumberTypeID; }
CFTypeID CFBooleanGetTypeID() { return kCFBooleanTypeID; }
CFTypeID CFNullGetTypeID() { return kCFNullTypeID; }
CFTypeID CFArrayGetTypeID() { return kCFArrayTypeID; }
CFTypeID CFDictionaryGetTypeID() { return kCFDictionaryTypeID; }
CFTypeID CFDataGetTypeID() { return kCFDataTypeID; }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf && !object_of(cf)->immortal) object_of(cf)->ref_count.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) return;
  const CFObject* o = object_of(cf);
  if (o->immortal) return;
  if (o->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const CFObject* x = object_of(a);
  const CFObject* y = object_of(b);
  return x->type_id() == y->type_id() && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? object_of(cf)->hash() : 0; }

bool CFStringObject::equals(const CFObject& other) const {
  return text == static_cast<const CFStringObject&>(other).text;
}

CFStringRef CFStringCreateWithText(std::string_view text) { return new CFStringObject(std::string(text)); }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                                    Boolean) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return nullptr;
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (!is_utf8(text)) return nullptr;
  return new CFStringObject(std::move(text));
}

std::string CFStringGetText(CFStringRef s) { return s ? s->text : std::string(); }

bool CFNumberObject::equals(const CFObject& other) const {
  double a = 0, b = 0;
  CFNumberGetValue(this, kCFNumberFloat64Type, &a);
  CFNumberGetValue(static_cast<const CFNumberObject*>(&other), kCFNumberFloat64Type, &b);
  if (a != b) return false;
  std::int64_t ia = 0, ib = 0;
  CFNumberGetValue(this, kCFNumberSInt64Type, &ia);
  CFNumberGetValue(static_cast<const CFNumberObject*>(&other), kCFNumberSInt64Type, &ib);
  return ia == ib;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return new CFNumberObject(kCFNumberSInt32Type, *static_cast<const std::int32_t*>(value));
    case kCFNumberSInt64Type: return new CFNumberObject(type, *static_cast<const std::int64_t*>(value));
    case kCFNumberFloat32Type: return new CFNumberObject(type, *static_cast<const float*>(value));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return new CFNumberObject(kCFNumberFloat64Type, *static_cast<const double*>(value));
    default: return nullptr;
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number->type; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  return std::visit(
      [&](auto stored) -> bool {
        switch (type) {
          case kCFNumberSInt32Type:
          case kCFNumberIntType: return convert_number(stored, *static_cast<std::int32_t*>(value));
          case kCFNumberSInt64Type: return convert_number(stored, *static_cast<std::int64_t*>(value));
          case kCFNumberFloat32Type: return convert_number(stored, *static_cast<float*>(value));
          case kCFNumberFloat64Type:
          case kCFNumberDoubleType: return convert_number(stored, *static_cast<double*>(value));
          default: return false;
        }
      },
      number->value);
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->value; }

CFArrayObject::~CFArrayObject() {
  for (CFTypeRef v : values)
    if (v) CFRelease(v);
}

bool CFArrayObject::equals(const CFObject& other) const {
  const auto& o = static_cast<const CFArrayObject&>(other);
  if (values.size() != o.values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!CFEqual(values[i], o.values[i])) return false;
  return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count) {
  auto* a = new CFArrayObject;
  a->values.reserve(static_cast<std::size_t>(count));
  for (CFIndex i = 0; i < count; ++i) a->values.push_back(CFRetain(values[i]));
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(array->values.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  return array->values.at(static_cast<std::size_t>(index));
}

CFDictionaryObject::~CFDictionaryObject() {
  for (auto [k, v] : entries) {
    CFRelease(k);
    CFRelease(v);
  }
}

bool CFDictionaryObject::equals(const CFObject& other) const {
  const auto& o = static_cast<const CFDictionaryObject&>(other);
  if (entries.size() != o.entries.size()) return false;
  for (auto [k, v] : entries) {
    const void* w = nullptr;
    if (!CFDictionaryGetValueIfPresent(&o, k, &w) || !CFEqual(v, w)) return false;
  }
  return true;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count) {
  auto* d = new CFDictionaryObject;
  for (CFIndex i = 0; i < count; ++i) {
    auto key = static_cast<CFStringRef>(keys[i]);
    CFRetain(values[i]);
    bool replaced = false;
    for (auto& [k, v] : d->entries)
      if (k->text == key->text) {
        CFRelease(v);
        v = values[i];
        replaced = true;
      }
    if (!replaced) d->entries.emplace_back(static_cast<CFStringRef>(CFRetain(key)), values[i]);
  }
  return d;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
  if (!key || CFGetTypeID(key) != kCFStringTypeID) return false;
  const std::string& wanted = static_cast<CFStringRef>(key)->text;
  for (auto [k, v] : dict->entries)
    if (k->text == wanted) {
      if (value) *value = v;
      return true;
    }
  return false;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) { return static_cast<CFIndex>(dict->entries.size()); }

const UInt8* CFDataGetBytePtr(CFDataRef data) { return data->bytes.data(); }
CFIndex CFDataGetLength(CFDataRef data) { return static_cast<CFIndex>(data->bytes.size()); }

namespace {

using Held = std::unique_ptr<const void, CFReleaser>;

Held cf_from_json(const CFPropertyList& j) {
  switch (j.type()) {
    case CFPropertyList::value_t::null: return Held(kCFNull);
    case CFPropertyList::value_t::boolean: return Held(j.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
    case CFPropertyList::value_t::string: return Held(CFStringCreateWithText(j.get_ref<const std::string&>()));
    case CFPropertyList::value_t::number_integer:
    case CFPropertyList::value_t::number_unsigned: {
      if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
        const double d = j.get<double>();
        return Held(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
      }
      const auto v = j.get<std::int64_t>();
      if (std::in_range<std::int32_t>(v)) {
        const auto n = static_cast<std::int32_t>(v);
        return Held(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n));
      }
      return Held(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
    }
    case CFPropertyList::value_t::number_float: {
      const double d = j.get<double>();
      return Held(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
    }
    case CFPropertyList::value_t::array: {
      std::vector<Held> items;
      std::vector<const void*> raw;
      for (const auto& v : j) {
        items.push_back(cf_from_json(v));
        raw.push_back(items.back().get());
      }
      return Held(CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size())));
    }
    case CFPropertyList::value_t::object: {
      std::vector<Held> keys, values;
      std::vector<const void*> raw_keys, raw_values;
      for (auto it = j.begin(); it != j.end(); ++it) {
        keys.emplace_back(CFStringCreateWithText(it.key()));
        values.push_back(cf_from_json(it.value()));
        raw_keys.push_back(keys.back().get());
        raw_values.push_back(values.back().get());
      }
      return Held(CFDictionaryCreate(nullptr, raw_keys.data(), raw_values.data(), static_cast<CFIndex>(raw_keys.size())));
    }
    default: return Held(kCFNull);
  }
}

}  // namespace

CFDictionaryRef CFPropertyListCreate(const CFPropertyList& list) {
  return static_cast<CFDictionaryRef>(cf_from_json(list).release());
}

CFPropertyList cf_property_list_json(CFTypeRef cf) {
  if (!cf) return nullptr;
  switch (CFGetTypeID(cf)) {
    case kCFStringTypeID: return static_cast<CFStringRef>(cf)->text;
    case kCFBooleanTypeID: return static_cast<CFBooleanRef>(cf)->value;
    case kCFNumberTypeID:
      return std::visit([](auto v) { return CFPropertyList(v); }, static_cast<CFNumberRef>(cf)->value);
    case kCFArrayTypeID: {
      CFPropertyList out = CFPropertyList::array();
      for (CFTypeRef v : static_cast<CFArrayRef>(cf)->values) out.push_back(cf_property_list_json(v));
      return out;
    }
    case kCFDictionaryTypeID: {
      CFPropertyList out = CFPropertyList::object();
      for (auto [k, v] : static_cast<CFDictionaryRef>(cf)->entries) out[k->text] = cf_property_list_json(v);
      return out;
    }
    default: return nullptr;
  }
}

long cf_live_objects_for_testing() { return g_live.load(); }

}  // namespace tarvex::platform
