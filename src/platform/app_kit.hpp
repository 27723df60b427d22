#pragma once
// AppKit stand-in, reached through the object runtime (platform/objc_runtime.hpp):
//   +[NSWorkspace sharedWorkspace], -runningApplications (an NSArray with
//   -count and -objectAtIndex: of NSRunningApplication: -processIdentifier,
//   -localizedName, -bundleIdentifier);
//   +[NSScreen mainScreen], -backingScaleFactor;
//   NSString -UTF8String.
// The running applications are the scene's processes that have an
// "application"; "app_kit" gives the scale factor and the classes and
// answers that are nil (docs/scene.md).
#include "platform/objc_runtime.hpp"

namespace tarvex::platform {

// The class object of NSWorkspace or NSScreen; nil for any other name or a
// class the scene makes nil.
Class app_kit_class(const char* name);

}  // namespace tarvex::platform
