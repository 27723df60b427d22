#include "platform/app_kit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core_foundation.hpp"
#include "platform/scene.hpp"

namespace tarvex::winlens {
namespace {

struct Released {
  void operator()(const void* cf) const {
    if (cf) CFRelease(cf);
  }
};
using StringHolder = std::unique_ptr<const CFString, Released>;

StringHolder make_string(const std::string& text) {
  return StringHolder{CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false)};
}

struct NSURL final : objc_object {
  explicit NSURL(const std::string& file_path) : path{make_string(file_path)} {}
  const char* class_name() const override { return "NSURL"; }
  MessageReply receive(SEL op) override {
    static const SEL path_sel = sel_registerName("path");
    if (op == path_sel) return cf_bridge(path.get());
    return objc_object::receive(op);
  }
  StringHolder path;
};

struct NSRunningApplication final : objc_object {
  const char* class_name() const override { return "NSRunningApplication"; }
  MessageReply receive(SEL op) override {
    static const SEL process_identifier = sel_registerName("processIdentifier");
    static const SEL bundle_url = sel_registerName("bundleURL");
    static const SEL localized_name = sel_registerName("localizedName");
    if (op == process_identifier) return pid;
    if (op == bundle_url) return bundle ? static_cast<id>(bundle.get()) : nil;
    if (op == localized_name) return cf_bridge(name.get());
    return objc_object::receive(op);
  }
  std::int32_t pid = 0;
  std::unique_ptr<NSURL> bundle;
  StringHolder name;
};

thread_local std::unique_ptr<NSRunningApplication> last_frontmost;

struct ParseError {
  std::string what;
};

std::optional<std::string> optional_text(const nlohmann::json& app, const char* key) {
  const auto found = app.find(key);
  if (found == app.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw ParseError{std::string{"\"frontmost_application\"."} + key + " is not a string"};
  return found->get<std::string>();
}

std::unique_ptr<NSRunningApplication> frontmost_from_scene() {
  std::optional<Scene> scene = load_scene();
  if (!scene) return nullptr;
  const auto found = scene->root.find("frontmost_application");
  if (found == scene->root.end() || found->is_null()) return nullptr;
  try {
    const nlohmann::json& app = *found;
    if (!app.is_object()) throw ParseError{"\"frontmost_application\" is neither an object nor null"};
    const auto pid = app.find("pid");
    if (pid == app.end() || !pid->is_number_integer() ||
        (pid->is_number_unsigned() ? pid->get<std::uint64_t>() > std::uint64_t{INT32_MAX}
                                   : !std::in_range<std::int32_t>(pid->get<std::int64_t>())))
      throw ParseError{"\"frontmost_application\".pid is not a 32-bit integer"};
    auto running = std::make_unique<NSRunningApplication>();
    running->pid = static_cast<std::int32_t>(pid->get<std::int64_t>());
    if (auto bundle_path = optional_text(app, "bundle_path")) running->bundle = std::make_unique<NSURL>(*bundle_path);
    if (auto name = optional_text(app, "name")) running->name = make_string(*name);
    return running;
  } catch (const ParseError& e) {
    report_scene_error(*scene, e.what);
    return nullptr;
  }
}

struct NSWorkspace final : objc_object {
  const char* class_name() const override { return "NSWorkspace"; }
  MessageReply receive(SEL op) override {
    static const SEL frontmost_application = sel_registerName("frontmostApplication");
    if (op == frontmost_application) {
      last_frontmost = frontmost_from_scene();
      return static_cast<id>(last_frontmost.get());
    }
    return objc_object::receive(op);
  }
};

struct NSWorkspaceClass final : objc_object {
  const char* class_name() const override { return "NSWorkspace class"; }
  MessageReply receive(SEL op) override {
    static const SEL shared_workspace = sel_registerName("sharedWorkspace");
    if (op == shared_workspace) {
      static NSWorkspace* const shared = new NSWorkspace;
      return static_cast<id>(shared);
    }
    return objc_object::receive(op);
  }
};

}  // namespace

Class ns_workspace_class() {
  static NSWorkspaceClass* const workspace_class = new NSWorkspaceClass;
  return workspace_class;
}

}  // namespace tarvex::winlens
