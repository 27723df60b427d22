#pragma once
// Stand-in for the object runtime through which AppKit objects are messaged
// (platform/app_kit.hpp): classes by name, interned selectors, objc_msgSend
// with the reply type named by the caller, and autorelease pools.
#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

namespace tarvex::platform {

struct objc_selector;
using SEL = const objc_selector*;
struct objc_object;
using id = objc_object*;
// Class objects are objects too: class methods are messages sent to them.
using Class = objc_object*;
inline constexpr id nil = nullptr;
using NSUInteger = std::uint64_t;
using NSInteger = std::int64_t;

using MessageArg = std::variant<id, NSUInteger, NSInteger, double>;
using MessageReply = std::variant<std::monostate, id, std::int32_t, NSUInteger, double, const char*>;

struct objc_object {
  virtual ~objc_object() = default;
  virtual const char* class_name() const = 0;
  // The default answer is the runtime's: an unrecognised selector ends the process.
  virtual MessageReply receive(SEL op, std::span<const MessageArg> args);
};

// nil for a class the scene's "app_kit" lists in "nil_classes", or one the
// stand-in does not have.
Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
const char* sel_getName(SEL op);

[[noreturn]] void objc_bad_reply(id self, SEL op);

namespace detail {
template <typename T>
MessageArg message_arg(T a) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(a);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) return static_cast<NSUInteger>(a);
  else if constexpr (std::is_integral_v<T>) return static_cast<NSInteger>(a);
  else return static_cast<id>(a);
}
}  // namespace detail

// Callers of the real runtime cast objc_msgSend to the function type they
// expect; here they name the reply type instead. Messaging nil answers zero.
template <typename R, typename... A>
R objc_msgSend(id self, SEL op, A... args) {
  if (self == nil) return R{};
  const MessageArg list[sizeof...(A) + 1] = {detail::message_arg(args)..., MessageArg{}};
  MessageReply reply = self->receive(op, std::span<const MessageArg>(list, sizeof...(A)));
  if (const R* value = std::get_if<R>(&reply)) return *value;
  objc_bad_reply(self, op);
}

// Objects the stand-in hands out live in the calling thread's innermost
// pool until it is popped; with no pool in place, until the thread ends.
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* pool);
// Puts an object created by the stand-in into the current pool.
id objc_autorelease_owned(objc_object* object);

// @autoreleasepool { ... } as a scope.
class AutoreleasePool {
 public:
  AutoreleasePool() : pool_(objc_autoreleasePoolPush()) {}
  ~AutoreleasePool() { objc_autoreleasePoolPop(pool_); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  void* pool_;
};

}  // namespace tarvex::platform
