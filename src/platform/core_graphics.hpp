#pragma once
// Core Graphics stand-in: screen-capture access.
namespace tarvex::platform {

bool CGPreflightScreenCaptureAccess();
// Asks the user when access is not determined; true when access is granted.
bool CGRequestScreenCaptureAccess();

}  // namespace tarvex::platform
