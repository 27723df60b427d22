#include "active_window.hpp"

#include <memory>
#include <utility>

#include "napi_error.hpp"
#include "platform/core_graphics.hpp"

namespace tarvex::winlens {
namespace {

constexpr double kMinimumSide = 50.0;

struct Released {
  void operator()(const void* cf) const { CFRelease(cf); }
};

// Looked up once per process; every thread computes the same values.
struct AppKitNames {
  Class workspace_class = objc_getClass("NSWorkspace");
  SEL shared_workspace = sel_registerName("sharedWorkspace");
  SEL frontmost_application = sel_registerName("frontmostApplication");
  SEL process_identifier = sel_registerName("processIdentifier");
  SEL bundle_url = sel_registerName("bundleURL");
  SEL path = sel_registerName("path");
};

const AppKitNames& appkit_names() {
  static const AppKitNames names;
  return names;
}

template <typename T>
const T* value_as(const WindowValue& value) {
  return std::get_if<T>(&value);
}

}  // namespace

std::optional<ActiveWindowInfo> find_active_window() {
  CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                               kCGNullWindowID);
  // A list that cannot be had counts as an empty one.
  if (list == nullptr) return std::nullopt;
  const std::unique_ptr<const CFArray, Released> windows{list};

  const AppKitNames& names = appkit_names();
  id workspace = objc_msgSend<id>(names.workspace_class, names.shared_workspace);
  id frontmost = objc_msgSend<id>(workspace, names.frontmost_application);
  // With no frontmost application there is no window of it, whatever pid the
  // windows carry.
  if (frontmost == nil) return std::nullopt;
  const std::int32_t pid = objc_msgSend<std::int32_t>(frontmost, names.process_identifier);

  const CFIndex count = CFArrayGetCount(windows.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto window = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(windows.get(), i));
    if (window == nullptr) continue;

    const WindowValue owner = lookup_window_value("kCGWindowOwnerPID", window);
    const std::int64_t* owner_pid = value_as<std::int64_t>(owner);
    if (owner_pid == nullptr || *owner_pid != pid) continue;

    // Everything is gathered afresh per entry so that a skipped window's
    // details never end up in another window's result.
    ActiveWindowInfo found;
    const WindowValue bounds = lookup_window_value("kCGWindowBounds", window);
    if (const auto* rect = value_as<WindowPosition>(bounds)) {
      if (rect->width < kMinimumSide || rect->height < kMinimumSide) continue;
      found.position = *rect;
    }
    if (auto title = lookup_window_value("kCGWindowName", window); value_as<std::string>(title))
      found.title = std::get<std::string>(std::move(title));
    if (auto app_name = lookup_window_value("kCGWindowOwnerName", window); value_as<std::string>(app_name))
      found.app_name = std::get<std::string>(std::move(app_name));

    const WindowValue number = lookup_window_value("kCGWindowNumber", window);
    const std::int64_t* window_number = value_as<std::int64_t>(number);
    if (window_number == nullptr) continue;
    found.window_id = std::to_string(*window_number);

    id bundle_url = objc_msgSend<id>(frontmost, names.bundle_url);
    found.process_path = nsstring_to_string(objc_msgSend<id>(bundle_url, names.path));
    found.process_id = static_cast<std::uint32_t>(pid);
    return found;
  }
  return std::nullopt;
}

napi_status create_position_object(napi_env env, napi_value result, const WindowPosition& position) {
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  const std::pair<const char*, double> parts[] = {
      {"x", position.x}, {"y", position.y}, {"width", position.width}, {"height", position.height}};
  for (const auto& [name, number] : parts) {
    if (status != napi_ok) return status;
    napi_value js_number;
    status = napi_create_double(env, number, &js_number);
    if (status == napi_ok) status = napi_set_named_property(env, object, name, js_number);
  }
  if (status != napi_ok) return status;
  return napi_set_named_property(env, result, "position", object);
}

napi_value get_active_window(napi_env env, napi_callback_info) {
  const std::optional<ActiveWindowInfo> found = find_active_window();
  if (!found) {
    throw_error(env, napi_generic_failure, "Failed to get active window");
    return nullptr;
  }

  napi_value result;
  napi_status status = napi_create_object(env, &result);
  const auto set_string = [&](const char* name, const std::string& text) {
    if (status != napi_ok) return;
    napi_value js_text;
    status = napi_create_string_utf8(env, text.data(), text.size(), &js_text);
    if (status == napi_ok) status = napi_set_named_property(env, result, name, js_text);
  };
  set_string("title", found->title);
  set_string("processPath", found->process_path);
  set_string("appName", found->app_name);
  set_string("windowId", found->window_id);
  if (status == napi_ok) {
    napi_value process_id;
    status = napi_create_uint32(env, found->process_id, &process_id);
    if (status == napi_ok) status = napi_set_named_property(env, result, "processId", process_id);
  }
  if (status == napi_ok) status = create_position_object(env, result, found->position);
  if (status != napi_ok) {
    throw_last_error(env, status);
    return nullptr;
  }
  return result;
}

}  // namespace tarvex::winlens
