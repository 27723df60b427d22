#include "platform/ax_tree.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "platform/accessibility.hpp"

namespace tarvex::platform {
namespace {

using json = nlohmann::json;

constexpr std::size_t kUnresolved = std::numeric_limits<std::size_t>::max();

[[noreturn]] void bad(const std::string& where, const std::string& what) { throw SceneValueError{where + ": " + what}; }

std::array<double, 4> geometry(const json& v, std::size_t n, const std::string& where) {
  if (!v.is_array() || v.size() != n) bad(where, fmt::format("expected a list of {} numbers", n));
  std::array<double, 4> g{};
  for (std::size_t i = 0; i < n; ++i) {
    if (!v[i].is_number()) bad(where, fmt::format("expected a list of {} numbers", n));
    g[i] = v[i].get<double>();
  }
  return g;
}

class Parser {
 public:
  std::size_t element(const json& j, const std::string& where) {
    const std::size_t index = tree_->nodes.size();
    tree_->nodes.emplace_back();
    AxNode node;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "id") {
        if (!it->is_string()) bad(where + ".id", "expected a text");
        if (!ids_.emplace(it->get<std::string>(), index).second)
          bad(where + ".id", fmt::format("element id \"{}\" is given twice", it->get<std::string>()));
        continue;
      }
      node.attributes.emplace_back(it.key(), value(*it, where + "." + it.key()));
    }
    tree_->nodes[index] = std::move(node);
    return index;
  }

  AxAttributeValue value(const json& v, const std::string& where) {
    AxAttributeValue a;
    using K = AxAttributeValue::Kind;
    switch (v.type()) {
      case json::value_t::null: a.kind = K::NoValue; return a;
      case json::value_t::boolean: a.kind = K::Boolean; a.boolean = v.get<bool>(); return a;
      case json::value_t::string: a.kind = K::Text; a.text = v.get<std::string>(); return a;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: a.kind = K::Number; a.number = scene_bare_number(v, where); return a;
      case json::value_t::array:
        a.kind = K::Array;
        for (std::size_t i = 0; i < v.size(); ++i) a.items.push_back(value(v[i], fmt::format("{}[{}]", where, i)));
        return a;
      case json::value_t::object: break;
      default: bad(where, "a value of an unsupported kind");
    }
    if (auto n = scene_typed_number(v, where)) {
      a.kind = K::Number;
      a.number = *n;
      return a;
    }
    if (v.size() == 1) {
      const std::string& name = v.begin().key();
      const json& inner = v.begin().value();
      if (name == "point") return geometric(K::Point, geometry(inner, 2, where + ".point"));
      if (name == "size") return geometric(K::Size, geometry(inner, 2, where + ".size"));
      if (name == "rect") return geometric(K::Rect, geometry(inner, 4, where + ".rect"));
      if (name == "error") {
        a.kind = K::Error;
        a.error = parse_ax_error(inner, where + ".error");
        return a;
      }
      if (name == "ref") {
        if (!inner.is_string()) bad(where + ".ref", "expected an element id");
        a.kind = K::Element;
        a.element = kUnresolved;
        a.text = inner.get<std::string>();
        refs_.emplace_back(a.text, where);
        return a;
      }
    }
    a.kind = K::Element;
    a.element = element(v, where);
    return a;
  }

  std::shared_ptr<const AxTree> finish() {
    for (const auto& [id, where] : refs_)
      if (!ids_.count(id)) bad(where + ".ref", fmt::format("no element has the id \"{}\"", id));
    for (auto& node : tree_->nodes)
      for (auto& [name, v] : node.attributes) resolve(v);
    return std::move(tree_);
  }

 private:
  static AxAttributeValue geometric(AxAttributeValue::Kind k, std::array<double, 4> g) {
    AxAttributeValue a;
    a.kind = k;
    a.geometry = g;
    return a;
  }

  void resolve(AxAttributeValue& v) {
    if (v.kind == AxAttributeValue::Kind::Element && v.element == kUnresolved) {
      v.element = ids_.at(v.text);
      v.text.clear();
    }
    for (auto& item : v.items) resolve(item);
  }

  std::shared_ptr<AxTree> tree_ = std::make_shared<AxTree>();
  std::map<std::string, std::size_t> ids_;
  std::vector<std::pair<std::string, std::string>> refs_;  // id, where
};

}  // namespace

std::int32_t parse_ax_error(const json& v, const std::string& where) {
  if (v.is_number_integer() && std::in_range<std::int32_t>(v.get<std::int64_t>())) return v.get<std::int32_t>();
  if (v.is_string())
    if (auto e = ax_error_from_name(v.get<std::string>())) return *e;
  bad(where, fmt::format("{} is neither an AXError name nor a 32-bit number", v.dump()));
}

std::shared_ptr<const AxTree> parse_ax_tree(const json& root, const std::string& where) {
  if (!root.is_object() || scene_typed_number(root, where) ||
      (root.size() == 1 && (root.contains("point") || root.contains("size") || root.contains("rect") ||
                            root.contains("error") || root.contains("ref"))))
    bad(where, "expected an element (an object of attributes)");
  Parser p;
  p.element(root, where);
  return p.finish();
}

}  // namespace tarvex::platform
