#include "platform/core_foundation.hpp"

namespace tarvex::platform {
namespace {
std::atomic<long> g_live{0};
}  // namespace

CFStringRef CFStringCreateWithText(std::string_view text) {
  g_live.fetch_add(1);
  return new CFStringObject(std::string(text));
}

std::string CFStringGetText(CFStringRef s) { return s ? s->text : std::string(); }

const void* CFRetain(const void* object) {
  if (object) static_cast<const CFObject*>(object)->ref_count.fetch_add(1);
  return object;
}

void CFRelease(const void* object) {
  if (!object) return;
  auto* o = static_cast<const CFObject*>(object);
  if (o->ref_count.fetch_sub(1) == 1) {
    g_live.fetch_sub(1);
    delete o;
  }
}

long cf_live_objects_for_testing() { return g_live.load(); }

}  // namespace tarvex::platform

namespace tarvex::platform {
CFDictionaryRef CFPropertyListCreate(CFPropertyList value) {
  g_live.fetch_add(1);
  return new CFPropertyListObject(std::move(value));
}
}  // namespace tarvex::platform
