#pragma once
// A process's accessibility tree as the scene describes it (docs/scene.md,
// "processes", "ax"): elements with named attributes. Elements refer to each
// other by index, so a tree may share elements or hold cycles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/scene_values.hpp"

namespace tarvex::platform {

struct AxAttributeValue {
  enum class Kind { Text, Number, Boolean, Point, Size, Rect, Error, Element, Array, NoValue } kind = Kind::NoValue;
  std::string text;
  SceneNumber number;
  bool boolean = false;
  std::array<double, 4> geometry{};  // x, y / width, height / x, y, width, height
  std::int32_t error = 0;            // an AXError the read fails with
  std::size_t element = 0;           // index into AxTree::nodes
  std::vector<AxAttributeValue> items;
};

struct AxNode {
  std::vector<std::pair<std::string, AxAttributeValue>> attributes;
};

struct AxTree {
  std::vector<AxNode> nodes;  // nodes[0] is the application element
};

// Throws SceneValueError naming the place (`where`) of what is wrong.
std::shared_ptr<const AxTree> parse_ax_tree(const nlohmann::json& root, const std::string& where);

// The value of an AXError name ("kAXErrorNoValue") or number; throws SceneValueError.
std::int32_t parse_ax_error(const nlohmann::json& v, const std::string& where);

}  // namespace tarvex::platform
