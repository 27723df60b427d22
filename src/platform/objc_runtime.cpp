#include "platform/objc_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/app_kit.hpp"

namespace tarvex::platform {

struct objc_selector {
  std::string name;
};

namespace {

// Pool k holds the objects autoreleased while it was the innermost; pool 0
// stands for "no pool in place" and is emptied when the thread ends.
thread_local std::vector<std::vector<std::unique_ptr<objc_object>>> t_pools(1);

}  // namespace

MessageReply objc_object::receive(SEL op, std::span<const MessageArg>) {
  std::fprintf(stderr, "-[%s %s]: unrecognized selector sent to instance %p\n", class_name(), sel_getName(op),
               static_cast<void*>(this));
  std::abort();
}

void objc_bad_reply(id self, SEL op) {
  std::fprintf(stderr, "-[%s %s]: reply of an unexpected type\n", self->class_name(), sel_getName(op));
  std::abort();
}

Class objc_getClass(const char* name) { return app_kit_class(name); }

SEL sel_registerName(const char* name) {
  // Interned for the life of the process, so equal names give equal pointers.
  static std::mutex lock;
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<objc_selector>>();
  std::lock_guard guard{lock};
  auto& slot = (*table)[name];
  if (!slot) slot = std::make_unique<objc_selector>(objc_selector{name});
  return slot.get();
}

const char* sel_getName(SEL op) { return op ? op->name.c_str() : "<null selector>"; }

void* objc_autoreleasePoolPush() {
  t_pools.emplace_back();
  return reinterpret_cast<void*>(t_pools.size() - 1);
}

void objc_autoreleasePoolPop(void* pool) {
  const auto depth = reinterpret_cast<std::size_t>(pool);
  while (t_pools.size() > depth && t_pools.size() > 1) t_pools.pop_back();
}

id objc_autorelease_owned(objc_object* object) {
  t_pools.back().emplace_back(object);
  return object;
}

}  // namespace tarvex::platform
