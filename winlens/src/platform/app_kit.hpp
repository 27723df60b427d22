#pragma once
// Stand-in for AppKit's NSWorkspace and NSRunningApplication, reached through
// the object runtime: +[NSWorkspace sharedWorkspace], -frontmostApplication,
// and on the application -processIdentifier, -bundleURL, -localizedName; on
// the URL -path. The frontmost application is the scene's
// "frontmost_application", read afresh by every -frontmostApplication.
//
// Objects handed out stay valid on the calling thread until its next
// -frontmostApplication, which stands in for the autorelease pool.

#include "platform/objc_runtime.hpp"

namespace tarvex::winlens {

Class ns_workspace_class();

}  // namespace tarvex::winlens
