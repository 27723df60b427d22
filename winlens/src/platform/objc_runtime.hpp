#pragma once
// Stand-in for the system object runtime through which AppKit objects are
// messaged. Only what the plug-in sends is modelled: messages without
// arguments, answered by an object, a 32-bit integer or a C string.

#include <cstdint>
#include <variant>

namespace tarvex::winlens {

struct objc_selector;
using SEL = const objc_selector*;
struct objc_object;
using id = objc_object*;
// Class objects are objects too: class methods are messages sent to them.
using Class = objc_object*;
inline constexpr id nil = nullptr;

using MessageReply = std::variant<id, std::int32_t, const char*>;

struct objc_object {
  virtual ~objc_object() = default;
  virtual const char* class_name() const = 0;
  // The default answer is the runtime's: an unrecognised selector ends the process.
  virtual MessageReply receive(SEL op);
};

Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
const char* sel_getName(SEL op);

[[noreturn]] void objc_bad_reply(id self, SEL op);

// Callers of the real runtime cast objc_msgSend to the function type they
// expect; here they name the reply type instead. Messaging nil answers zero.
template <typename R>
R objc_msgSend(id self, SEL op) {
  if (self == nil) return R{};
  MessageReply reply = self->receive(op);
  if (const R* value = std::get_if<R>(&reply)) return *value;
  objc_bad_reply(self, op);
}

}  // namespace tarvex::winlens
