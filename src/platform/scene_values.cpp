#include "platform/scene_values.hpp"

#include <fmt/format.h>

#include <vector>

namespace tarvex::platform {
namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& where, const std::string& what) { throw SceneValueError{where + ": " + what}; }

SceneNumber integer(const json& v, CFNumberType type, const std::string& where) {
  if (!v.is_number_integer()) bad(where, v.dump() + " is not an integer");
  // nlohmann keeps integers above INT64_MAX as unsigned; they fit neither type.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{INT64_MAX})
    bad(where, v.dump() + " does not fit in 64 bits");
  const auto wide = v.get<std::int64_t>();
  if (type == kCFNumberSInt64Type) return {type, wide};
  if (!std::in_range<std::int32_t>(wide)) bad(where, v.dump() + " does not fit in 32 bits");
  return {type, static_cast<std::int32_t>(wide)};
}

CFHolder array_of(const std::vector<CFHolder>& items) {
  std::vector<const void*> raw;
  for (const auto& i : items) raw.push_back(i.get());
  return CFHolder(CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size())));
}

}  // namespace

std::optional<SceneNumber> scene_typed_number(const json& v, const std::string& where) {
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto member = v.begin();
  const std::string& name = member.key();
  const json& n = member.value();
  const std::string at = where + "." + name;
  if (name == "int32") return integer(n, kCFNumberSInt32Type, at);
  if (name == "int64") return integer(n, kCFNumberSInt64Type, at);
  if (name == "float32" || name == "float64") {
    if (!n.is_number()) bad(at, n.dump() + " is not a number");
    const auto x = n.get<double>();
    if (name == "float32") return SceneNumber{kCFNumberFloat32Type, static_cast<float>(x)};
    return SceneNumber{kCFNumberFloat64Type, x};
  }
  return std::nullopt;
}

SceneNumber scene_bare_number(const json& v, const std::string& where) {
  if (v.is_number_float()) return {kCFNumberFloat64Type, v.get<double>()};
  if (!v.is_number_integer()) bad(where, v.dump() + " is not a number");
  const bool fits32 = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::uint64_t{INT32_MAX}
                                             : std::in_range<std::int32_t>(v.get<std::int64_t>());
  return integer(v, fits32 ? kCFNumberSInt32Type : kCFNumberSInt64Type, where);
}

CFNumberRef cf_number_create(const SceneNumber& n) {
  return std::visit([&](auto x) { return CFNumberCreate(nullptr, n.type, &x); }, n.value);
}

CFHolder cf_value_from_scene(const json& v, const std::string& where) {
  switch (v.type()) {
    case json::value_t::null: return CFHolder(kCFNull);
    case json::value_t::boolean: return CFHolder(v.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
    case json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      CFHolder s(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
      if (!s) bad(where, "a text that is not UTF-8");
      return s;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return CFHolder(cf_number_create(scene_bare_number(v, where)));
    case json::value_t::array: {
      std::vector<CFHolder> items;
      for (std::size_t i = 0; i < v.size(); ++i) items.push_back(cf_value_from_scene(v[i], fmt::format("{}[{}]", where, i)));
      return array_of(items);
    }
    case json::value_t::object:
      if (auto n = scene_typed_number(v, where)) return CFHolder(cf_number_create(*n));
      return cf_dictionary_from_scene(v, where);
    default: bad(where, "a value of an unsupported kind");
  }
}

CFHolder cf_dictionary_from_scene(const json& object, const std::string& where) {
  std::vector<CFHolder> keys, values;
  std::vector<const void*> raw_keys, raw_values;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.push_back(cf_value_from_scene(it.key(), where));
    values.push_back(cf_value_from_scene(it.value(), where + "." + it.key()));
    raw_keys.push_back(keys.back().get());
    raw_values.push_back(values.back().get());
  }
  return CFHolder(CFDictionaryCreate(nullptr, raw_keys.data(), raw_values.data(), static_cast<CFIndex>(raw_keys.size())));
}

std::string scene_bytes(const json& v, const std::string& where) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object() || v.size() != 1 || !v.contains("hex") || !v["hex"].is_string())
    bad(where, "expected a text or {\"hex\": \"...\"}");
  const std::string& hex = v["hex"].get_ref<const std::string&>();
  if (hex.size() % 2) bad(where + ".hex", "an odd number of hexadecimal digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int byte = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) bad(where + ".hex", fmt::format("\"{}\" is not a hexadecimal digit", c));
      byte = byte * 16 + d;
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace tarvex::platform
