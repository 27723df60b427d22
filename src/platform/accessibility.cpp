#include "platform/accessibility.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/ax_tree.hpp"
#include "platform/faults.hpp"
#include "platform/permission_store.hpp"
#include "platform/scene.hpp"

namespace tarvex::platform {

struct AXUIElementObject final : CFObject {
  AXUIElementObject(pid_t p, std::shared_ptr<const AxTree> t, std::size_t n) : pid(p), tree(std::move(t)), node(n) {}
  CFTypeID type_id() const override { return kAXUIElementTypeID; }
  bool equals(const CFObject& other) const override {
    const auto& o = static_cast<const AXUIElementObject&>(other);
    return pid == o.pid && tree == o.tree && node == o.node;
  }
  std::size_t hash() const override {
    return std::hash<const void*>()(tree.get()) ^ (node * 0x9E3779B97F4A7C15ull) ^ static_cast<std::size_t>(pid);
  }
  const pid_t pid;
  const std::shared_ptr<const AxTree> tree;  // null: the process has no tree
  const std::size_t node;
};

struct AXValueObject final : CFObject {
  AXValueObject(AXValueType t, std::array<double, 4> g) : type(t), geometry(g) {}
  CFTypeID type_id() const override { return kAXValueTypeID; }
  bool equals(const CFObject& other) const override {
    const auto& o = static_cast<const AXValueObject&>(other);
    return type == o.type && geometry == o.geometry;
  }
  const AXValueType type;
  const std::array<double, 4> geometry;
};

namespace {

constexpr std::pair<std::string_view, AXError> kErrorNames[] = {
    {"kAXErrorSuccess", kAXErrorSuccess},
    {"kAXErrorFailure", kAXErrorFailure},
    {"kAXErrorIllegalArgument", kAXErrorIllegalArgument},
    {"kAXErrorInvalidUIElement", kAXErrorInvalidUIElement},
    {"kAXErrorInvalidUIElementObserver", kAXErrorInvalidUIElementObserver},
    {"kAXErrorCannotComplete", kAXErrorCannotComplete},
    {"kAXErrorAttributeUnsupported", kAXErrorAttributeUnsupported},
    {"kAXErrorActionUnsupported", kAXErrorActionUnsupported},
    {"kAXErrorNotificationUnsupported", kAXErrorNotificationUnsupported},
    {"kAXErrorNotImplemented", kAXErrorNotImplemented},
    {"kAXErrorNotificationAlreadyRegistered", kAXErrorNotificationAlreadyRegistered},
    {"kAXErrorNotificationNotRegistered", kAXErrorNotificationNotRegistered},
    {"kAXErrorAPIDisabled", kAXErrorAPIDisabled},
    {"kAXErrorNoValue", kAXErrorNoValue},
    {"kAXErrorParameterizedAttributeUnsupported", kAXErrorParameterizedAttributeUnsupported},
    {"kAXErrorNotEnoughPrecision", kAXErrorNotEnoughPrecision},
};

// The value's CF object (create rule), or the error its read fails with.
std::pair<CFTypeRef, AXError> copy_value(const AXUIElementObject& element, const AxAttributeValue& v) {
  using K = AxAttributeValue::Kind;
  switch (v.kind) {
    case K::Text: return {CFStringCreateWithText(v.text), kAXErrorSuccess};
    case K::Number: return {cf_number_create(v.number), kAXErrorSuccess};
    case K::Boolean: return {v.boolean ? kCFBooleanTrue : kCFBooleanFalse, kAXErrorSuccess};
    case K::Point: return {new AXValueObject(kAXValueCGPointType, v.geometry), kAXErrorSuccess};
    case K::Size: return {new AXValueObject(kAXValueCGSizeType, v.geometry), kAXErrorSuccess};
    case K::Rect: return {new AXValueObject(kAXValueCGRectType, v.geometry), kAXErrorSuccess};
    case K::Error: return {nullptr, v.error};
    case K::NoValue: return {nullptr, kAXErrorNoValue};
    case K::Element: return {new AXUIElementObject(element.pid, element.tree, v.element), kAXErrorSuccess};
    case K::Array: {
      std::vector<CFHolder> items;
      std::vector<const void*> raw;
      for (const auto& item : v.items) {
        auto [cf, error] = copy_value(element, item);
        if (!cf) continue;  // a failing member is left out of the copy
        items.emplace_back(cf);
        raw.push_back(cf);
      }
      return {CFArrayCreate(nullptr, raw.data(), static_cast<CFIndex>(raw.size())), kAXErrorSuccess};
    }
  }
  return {nullptr, kAXErrorFailure};
}

}  // namespace

bool AXIsProcessTrusted() {
  auto st = permission_status(PermissionKind::Accessibility);
  return !st.raw && st.state == PermissionState::Authorized;
}

bool AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  bool trusted = AXIsProcessTrusted();
  if (trusted || !options || CFGetTypeID(options) != kCFDictionaryTypeID) return trusted;
  CFHolder key(CFStringCreateWithText(kAXTrustedCheckOptionPrompt));
  const void* prompt = nullptr;
  if (CFDictionaryGetValueIfPresent(options, key.get(), &prompt) && CFGetTypeID(prompt) == kCFBooleanTypeID &&
      CFBooleanGetValue(static_cast<CFBooleanRef>(prompt)))
    permission_request(PermissionKind::Accessibility);
  return trusted;
}

std::optional<AXError> ax_error_from_name(std::string_view name) {
  for (auto [n, e] : kErrorNames)
    if (n == name) return e;
  return std::nullopt;
}

CFTypeID AXUIElementGetTypeID() { return kAXUIElementTypeID; }
CFTypeID AXValueGetTypeID() { return kAXValueTypeID; }

AXUIElementRef AXUIElementCreateApplication(pid_t pid) {
  auto scene = active_scene();
  const SceneProcess* p = scene->find_process(pid);
  return new AXUIElementObject(pid, p ? p->ax : nullptr, 0);
}

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef* value) {
  if (!element || !attribute || !value || CFGetTypeID(element) != kAXUIElementTypeID) return kAXErrorIllegalArgument;
  *value = nullptr;
  if (!AXIsProcessTrusted()) return kAXErrorAPIDisabled;
  if (auto e = platform_fault("AXUIElementCopyAttributeValue", {.pid = element->pid, .attribute = attribute->text}))
    return *e;
  if (!element->tree) return kAXErrorCannotComplete;
  for (const auto& [name, v] : element->tree->nodes.at(element->node).attributes) {
    if (name != attribute->text) continue;
    auto [cf, error] = copy_value(*element, v);
    if (error != kAXErrorSuccess) return error;
    *value = cf;
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

AXValueType AXValueGetType(AXValueRef value) { return value ? value->type : kAXValueIllegalType; }

Boolean AXValueGetValue(AXValueRef value, AXValueType type, void* out) {
  if (!value || !out || value->type != type) return false;
  const auto& g = value->geometry;
  switch (type) {
    case kAXValueCGPointType: {
      CGPoint p{g[0], g[1]};
      std::memcpy(out, &p, sizeof p);
      return true;
    }
    case kAXValueCGSizeType: {
      CGSize s{g[0], g[1]};
      std::memcpy(out, &s, sizeof s);
      return true;
    }
    case kAXValueCGRectType: {
      CGRect r{{g[0], g[1]}, {g[2], g[3]}};
      std::memcpy(out, &r, sizeof r);
      return true;
    }
    default: return false;
  }
}

}  // namespace tarvex::platform
