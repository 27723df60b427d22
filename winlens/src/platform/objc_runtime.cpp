#include "platform/objc_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/app_kit.hpp"

namespace tarvex::winlens {

struct objc_selector {
  std::string name;
};

MessageReply objc_object::receive(SEL op) {
  std::fprintf(stderr, "-[%s %s]: unrecognized selector sent to instance %p\n", class_name(),
               sel_getName(op), static_cast<void*>(this));
  std::abort();
}

void objc_bad_reply(id self, SEL op) {
  std::fprintf(stderr, "-[%s %s]: reply of an unexpected type\n", self->class_name(), sel_getName(op));
  std::abort();
}

Class objc_getClass(const char* name) {
  if (std::string_view{name} == "NSWorkspace") return ns_workspace_class();
  return nil;
}

SEL sel_registerName(const char* name) {
  // Selectors are interned for the life of the process, so equal names give equal pointers.
  static std::mutex lock;
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<objc_selector>>();
  std::lock_guard guard{lock};
  auto& slot = (*table)[name];
  if (!slot) slot = std::make_unique<objc_selector>(objc_selector{name});
  return slot.get();
}

const char* sel_getName(SEL op) { return op ? op->name.c_str() : "<null selector>"; }

}  // namespace tarvex::winlens
