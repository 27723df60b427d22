#include "platform/core_graphics.hpp"

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scene.hpp"

namespace tarvex::winlens {
namespace {

using nlohmann::json;

struct Released {
  void operator()(const void* cf) const {
    if (cf) CFRelease(cf);
  }
};
using CFHolder = std::unique_ptr<const void, Released>;

struct SceneFormatError {
  std::string what;
};

CFHolder make_string(const std::string& text) {
  CFHolder held{CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                        static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false)};
  if (!held) throw SceneFormatError{"a text that is not UTF-8"};
  return held;
}

template <typename T>
CFHolder make_number(CFNumberType type, T value) {
  return CFHolder{CFNumberCreate(kCFAllocatorDefault, type, &value)};
}

CFHolder make_integer(const json& value, CFNumberType type, const std::string& where) {
  if (!value.is_number_integer()) throw SceneFormatError{where + ": " + value.dump() + " is not an integer"};
  // nlohmann keeps integers above INT64_MAX as unsigned; they fit neither type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX})
    throw SceneFormatError{where + ": " + value.dump() + " does not fit in 64 bits"};
  const auto wide = value.get<std::int64_t>();
  if (type == kCFNumberSInt64Type) return make_number(type, wide);
  if (!std::in_range<std::int32_t>(wide)) throw SceneFormatError{where + ": " + value.dump() + " does not fit in 32 bits"};
  return make_number(type, static_cast<std::int32_t>(wide));
}

// {"int32": n}, {"int64": n}, {"float32": x} or {"float64": x}; nullptr when
// `value` is not such a one-member object.
CFHolder make_typed_number(const json& value, const std::string& where) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const auto member = value.begin();
  const std::string& name = member.key();
  const json& number = member.value();
  const std::string at = where + "." + name;
  if (name == "int32") return make_integer(number, kCFNumberSInt32Type, at);
  if (name == "int64") return make_integer(number, kCFNumberSInt64Type, at);
  if (name == "float32" || name == "float64") {
    if (!number.is_number()) throw SceneFormatError{at + ": " + number.dump() + " is not a number"};
    const auto x = number.get<double>();
    return name == "float32" ? make_number(kCFNumberFloat32Type, static_cast<float>(x))
                             : make_number(kCFNumberFloat64Type, x);
  }
  return nullptr;
}

CFHolder make_value(const json& value, const std::string& where);

CFHolder make_dictionary(const json& object, const std::string& where) {
  std::vector<CFHolder> keys;
  std::vector<CFHolder> values;
  for (const auto& [name, member] : object.items()) {
    keys.push_back(make_string(name));
    values.push_back(make_value(member, where + "." + name));
  }
  std::vector<const void*> raw_keys;
  std::vector<const void*> raw_values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    raw_keys.push_back(keys[i].get());
    raw_values.push_back(values[i].get());
  }
  return CFHolder{CFDictionaryCreate(kCFAllocatorDefault, raw_keys.data(), raw_values.data(),
                                     static_cast<CFIndex>(raw_keys.size()))};
}

CFHolder make_array(const std::vector<CFHolder>& items) {
  std::vector<const void*> raw;
  for (const auto& item : items) raw.push_back(item.get());
  return CFHolder{CFArrayCreate(kCFAllocatorDefault, raw.data(), static_cast<CFIndex>(raw.size()))};
}

// A bare integer is stored as 32-bit when it fits, else as 64-bit; a bare
// number with a fraction or exponent as 64-bit floating point.
CFHolder make_value(const json& value, const std::string& where) {
  switch (value.type()) {
    case json::value_t::null: return CFHolder{kCFNull};
    case json::value_t::boolean: return CFHolder{value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse};
    case json::value_t::string: return make_string(value.get_ref<const std::string&>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t{INT32_MAX}
                                     : std::in_range<std::int32_t>(value.get<std::int64_t>()))
        return make_integer(value, kCFNumberSInt32Type, where);
      return make_integer(value, kCFNumberSInt64Type, where);
    case json::value_t::number_float: return make_number(kCFNumberFloat64Type, value.get<double>());
    case json::value_t::object:
      if (auto typed = make_typed_number(value, where)) return typed;
      return make_dictionary(value, where);
    case json::value_t::array: {
      std::vector<CFHolder> items;
      for (std::size_t i = 0; i < value.size(); ++i)
        items.push_back(make_value(value[i], where + "[" + std::to_string(i) + "]"));
      return make_array(items);
    }
    default: throw SceneFormatError{where + ": a value of an unsupported kind"};
  }
}

bool is_on_screen(CFDictionaryRef window) {
  CFHolder key = make_string("kCGWindowIsOnscreen");
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(window, key.get(), &value) && CFGetTypeID(value) == CFBooleanGetTypeID() &&
         CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

}  // namespace

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID) {
  std::optional<Scene> scene = load_scene();
  if (!scene) return nullptr;
  const auto found = scene->root.find("windows");
  if (found == scene->root.end() || found->is_null()) return CFArrayCreate(kCFAllocatorDefault, nullptr, 0);
  try {
    if (!found->is_array()) throw SceneFormatError{"\"windows\" is not an array"};
    std::vector<CFHolder> windows;
    for (std::size_t i = 0; i < found->size(); ++i) {
      const json& entry = (*found)[i];
      const std::string where = "windows[" + std::to_string(i) + "]";
      if (entry.is_null()) {
        windows.emplace_back(nullptr);  // an absent entry
        continue;
      }
      if (!entry.is_object()) throw SceneFormatError{where + " is neither an object nor null"};
      CFHolder window = make_dictionary(entry, where);
      if ((option & kCGWindowListOptionOnScreenOnly) && !is_on_screen(static_cast<CFDictionaryRef>(window.get())))
        continue;
      windows.push_back(std::move(window));
    }
    return static_cast<CFArrayRef>(make_array(windows).release());
  } catch (const SceneFormatError& e) {
    report_scene_error(*scene, e.what);
    return nullptr;
  }
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect) {
  static constexpr std::array<const char*, 4> names{"X", "Y", "Width", "Height"};
  std::array<double, 4> parts{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    CFHolder key = make_string(names[i]);
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(dict, key.get(), &value) || CFGetTypeID(value) != CFNumberGetTypeID())
      return false;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &parts[i]);
  }
  *rect = CGRect{{parts[0], parts[1]}, {parts[2], parts[3]}};
  return true;
}

}  // namespace tarvex::winlens
