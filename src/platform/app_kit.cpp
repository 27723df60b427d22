#include "platform/app_kit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scene.hpp"

namespace tarvex::platform {
namespace {

// Whether the active scene answers `op` with nil.
bool nil_answer(SEL op) {
  auto scene = active_scene();
  const auto& nils = scene->app_kit.nil_answers;
  return std::find(nils.begin(), nils.end(), sel_getName(op)) != nils.end();
}

struct NSString final : objc_object {
  explicit NSString(std::string t) : text(std::move(t)) {}
  const char* class_name() const override { return "NSString"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL utf8_string = sel_registerName("UTF8String");
    if (op == utf8_string) return text.c_str();
    return objc_object::receive(op, args);
  }
  const std::string text;
};

id autoreleased_string(const std::optional<std::string>& text) {
  return text ? objc_autorelease_owned(new NSString(*text)) : nil;
}

struct NSRunningApplication final : objc_object {
  NSRunningApplication(std::int32_t p, SceneApplication a) : pid(p), app(std::move(a)) {}
  const char* class_name() const override { return "NSRunningApplication"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL process_identifier = sel_registerName("processIdentifier");
    static const SEL localized_name = sel_registerName("localizedName");
    static const SEL bundle_identifier = sel_registerName("bundleIdentifier");
    if (op == process_identifier) return pid;
    if (op == localized_name) return nil_answer(op) ? nil : autoreleased_string(app.name);
    if (op == bundle_identifier) return nil_answer(op) ? nil : autoreleased_string(app.bundle_id);
    return objc_object::receive(op, args);
  }
  const std::int32_t pid;
  const SceneApplication app;
};

struct NSArray final : objc_object {
  const char* class_name() const override { return "NSArray"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL count = sel_registerName("count");
    static const SEL object_at_index = sel_registerName("objectAtIndex:");
    if (op == count) return static_cast<NSUInteger>(items.size());
    if (op == object_at_index && args.size() == 1) {
      const MessageArg& a = args[0];
      const auto* u = std::get_if<NSUInteger>(&a);
      const auto* s = std::get_if<NSInteger>(&a);
      const NSUInteger index = u ? *u : s && *s >= 0 ? static_cast<NSUInteger>(*s) : items.size();
      if (index >= items.size()) {
        std::fprintf(stderr, "-[NSArray objectAtIndex:]: index %llu beyond bounds [0 .. %zu]\n",
                     static_cast<unsigned long long>(index), items.size());
        std::abort();
      }
      return items[index];
    }
    return objc_object::receive(op, args);
  }
  std::vector<id> items;  // autoreleased with the array
};

struct NSWorkspace final : objc_object {
  const char* class_name() const override { return "NSWorkspace"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL running_applications = sel_registerName("runningApplications");
    if (op == running_applications) {
      if (nil_answer(op)) return nil;
      auto scene = active_scene();
      auto* list = new NSArray;
      for (const auto& p : scene->processes)
        if (p.application) list->items.push_back(objc_autorelease_owned(new NSRunningApplication(p.pid, *p.application)));
      return objc_autorelease_owned(list);
    }
    return objc_object::receive(op, args);
  }
};

struct NSScreen final : objc_object {
  const char* class_name() const override { return "NSScreen"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL backing_scale_factor = sel_registerName("backingScaleFactor");
    if (op == backing_scale_factor) return active_scene()->app_kit.backing_scale_factor;
    return objc_object::receive(op, args);
  }
};

struct NSWorkspaceClass final : objc_object {
  const char* class_name() const override { return "NSWorkspace"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL shared_workspace = sel_registerName("sharedWorkspace");
    if (op == shared_workspace) {
      static NSWorkspace* const shared = new NSWorkspace;
      return nil_answer(op) ? nil : static_cast<id>(shared);
    }
    return objc_object::receive(op, args);
  }
};

struct NSScreenClass final : objc_object {
  const char* class_name() const override { return "NSScreen"; }
  MessageReply receive(SEL op, std::span<const MessageArg> args) override {
    static const SEL main_screen = sel_registerName("mainScreen");
    if (op == main_screen) {
      static NSScreen* const screen = new NSScreen;
      return nil_answer(op) ? nil : static_cast<id>(screen);
    }
    return objc_object::receive(op, args);
  }
};

}  // namespace

Class app_kit_class(const char* name) {
  static NSWorkspaceClass* const workspace = new NSWorkspaceClass;
  static NSScreenClass* const screen = new NSScreenClass;
  const std::string_view n(name);
  Class found = n == "NSWorkspace" ? static_cast<Class>(workspace) : n == "NSScreen" ? static_cast<Class>(screen) : nil;
  if (!found) return nil;
  auto scene = active_scene();
  const auto& nils = scene->app_kit.nil_classes;
  return std::find(nils.begin(), nils.end(), n) != nils.end() ? nil : found;
}

}  // namespace tarvex::platform
