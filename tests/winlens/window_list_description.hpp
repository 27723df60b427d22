#pragma once
// A window list as JSON, so that the window lists of the recorder's stand-in
// and of winlens's stand-in can be compared: every value with its Core
// Foundation type and number storage. Dictionaries are read by the keys the
// scene's windows use (`schema_of`), since that is all either can look up.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvex::test {

enum class CFKind { Null, String, Number, Boolean, Array, Dictionary, Other };

// The keys of every object in `v`, merged; array items under "[]".
inline void merge_schema(nlohmann::json& schema, const nlohmann::json& v, bool dictionary = false) {
  const bool typed_number = !dictionary && v.is_object() && v.size() == 1 &&
                            (v.contains("int32") || v.contains("int64") || v.contains("float32") || v.contains("float64"));
  if (v.is_object() && !typed_number) {
    for (auto it = v.begin(); it != v.end(); ++it) merge_schema(schema[it.key()], it.value());
  } else if (v.is_array()) {
    for (const auto& item : v) merge_schema(schema["[]"], item);
  }
  if (schema.is_null()) schema = nlohmann::json::object();
}

inline nlohmann::json schema_of(const nlohmann::json& windows) {
  nlohmann::json schema = nlohmann::json::object();
  if (windows.is_array())
    for (const auto& w : windows) merge_schema(schema, w, true);
  return schema;
}

// Api: kind(v), text(v), boolean(v), number(v) -> {"int32": n}..., count(v),
// at(v, i), lookup(v, key) -> const void* or nullptr.
template <class Api>
nlohmann::json describe(const void* v, const nlohmann::json& schema) {
  if (!v) return "absent";
  switch (Api::kind(v)) {
    case CFKind::Null: return {{"null", true}};
    case CFKind::String: return {{"string", Api::text(v)}};
    case CFKind::Boolean: return Api::boolean(v);
    case CFKind::Number: return Api::number(v);
    case CFKind::Array: {
      nlohmann::json items = nlohmann::json::array();
      const nlohmann::json item_schema = schema.value("[]", nlohmann::json::object());
      for (long i = 0; i < Api::count(v); ++i) items.push_back(describe<Api>(Api::at(v, i), item_schema));
      return {{"array", items}};
    }
    case CFKind::Dictionary: {
      nlohmann::json members = nlohmann::json::object();
      for (auto it = schema.begin(); it != schema.end(); ++it) {
        if (it.key() == "[]") continue;
        if (const void* member = Api::lookup(v, it.key())) members[it.key()] = describe<Api>(member, it.value());
      }
      return {{"dictionary", members}};
    }
    case CFKind::Other: break;
  }
  return "other";
}

template <class Api>
nlohmann::json describe_list(const void* list, const nlohmann::json& schema) {
  if (!list) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (long i = 0; i < Api::count(list); ++i) out.push_back(describe<Api>(Api::at(list, i), schema));
  return out;
}

// winlens's stand-in's CGWindowListCopyWindowInfo (relative to no window),
// described; built from winlens's own sources (winlens_window_list.cpp).
nlohmann::json winlens_window_list(std::uint32_t option, const nlohmann::json& schema);

}  // namespace tarvex::test
