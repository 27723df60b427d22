#pragma once
// The scene's typed values (docs/scene.md, "Typed values"): JSON that stands
// for Core Foundation values whose numbers keep their storage type.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core_foundation.hpp"

namespace tarvex::platform {

// "where: what is wrong".
struct SceneValueError {
  std::string message;
};

struct SceneNumber {
  CFNumberType type = kCFNumberSInt32Type;
  CFNumberObject::Storage value = std::int32_t{0};
};

using CFHolder = std::unique_ptr<const void, CFReleaser>;

// {"int32": n}, {"int64": n}, {"float32": x} or {"float64": x}; nothing when
// `v` is not such a one-member object. Throws SceneValueError for a bad number.
std::optional<SceneNumber> scene_typed_number(const nlohmann::json& v, const std::string& where);
// A bare JSON number: 32-bit when an integer fits, else 64-bit; Float64 when
// it has a fraction or exponent.
SceneNumber scene_bare_number(const nlohmann::json& v, const std::string& where);
CFNumberRef cf_number_create(const SceneNumber& n);

// Any typed value: numbers as above, booleans, strings, null (kCFNull),
// arrays, and other objects as dictionaries. Throws SceneValueError.
CFHolder cf_value_from_scene(const nlohmann::json& v, const std::string& where);

// An object as a dictionary of typed values, even a one-member object that
// elsewhere would be a typed number.
CFHolder cf_dictionary_from_scene(const nlohmann::json& object, const std::string& where);

// Bytes given as a text or as {"hex": "..."}; throws SceneValueError.
std::string scene_bytes(const nlohmann::json& v, const std::string& where);

}  // namespace tarvex::platform
