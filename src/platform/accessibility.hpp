#pragma once
// Accessibility (ApplicationServices) stand-in: whether the process is
// trusted, and the applications' element trees of the scene (docs/scene.md).
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "platform/core_foundation.hpp"
#include "platform/core_graphics.hpp"

namespace tarvex::platform {

inline constexpr const char* kAXTrustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

bool AXIsProcessTrusted();
// With {kAXTrustedCheckOptionPrompt: true} an untrusted process asks the user.
// The answer is the trust at the time of the call: the prompt's outcome only
// shows in a later check.
bool AXIsProcessTrustedWithOptions(CFDictionaryRef options);

using AXError = std::int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorInvalidUIElementObserver = -25203;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorActionUnsupported = -25206;
inline constexpr AXError kAXErrorNotificationUnsupported = -25207;
inline constexpr AXError kAXErrorNotImplemented = -25208;
inline constexpr AXError kAXErrorNotificationAlreadyRegistered = -25209;
inline constexpr AXError kAXErrorNotificationNotRegistered = -25210;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;
inline constexpr AXError kAXErrorParameterizedAttributeUnsupported = -25213;
inline constexpr AXError kAXErrorNotEnoughPrecision = -25214;
// The error of a name such as "kAXErrorNoValue".
std::optional<AXError> ax_error_from_name(std::string_view name);

struct AxTree;
struct AXUIElementObject;
using AXUIElementRef = const AXUIElementObject*;
CFTypeID AXUIElementGetTypeID();

// The application element of a process (create rule). For a pid without a
// tree every read fails with kAXErrorCannotComplete.
AXUIElementRef AXUIElementCreateApplication(pid_t pid);
// Copies the attribute's value (create rule) into `value`. Texts come as
// CFString, numbers as CFNumber, points and sizes as AXValue, children as a
// CFArray of elements. Without the accessibility permission every read fails
// with kAXErrorAPIDisabled; an attribute the element lacks with
// kAXErrorAttributeUnsupported.
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef* value);

enum AXValueType : std::uint32_t {
  kAXValueIllegalType = 0,
  kAXValueCGPointType = 1,
  kAXValueCGSizeType = 2,
  kAXValueCGRectType = 3,
  kAXValueCFRangeType = 4,
  kAXValueAXErrorType = 5,
};
struct AXValueObject;
using AXValueRef = const AXValueObject*;
CFTypeID AXValueGetTypeID();
AXValueType AXValueGetType(AXValueRef value);
// Copies the value out when it holds `type`; false otherwise.
Boolean AXValueGetValue(AXValueRef value, AXValueType type, void* out);

}  // namespace tarvex::platform
