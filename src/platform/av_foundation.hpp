#pragma once
// AVFoundation stand-in: the capture device's authorization status and access
// request for a media type.
#include <functional>

namespace tarvex::platform {

using NSInteger = long;
using AVAuthorizationStatus = NSInteger;
constexpr AVAuthorizationStatus AVAuthorizationStatusNotDetermined = 0;
constexpr AVAuthorizationStatus AVAuthorizationStatusRestricted = 1;
constexpr AVAuthorizationStatus AVAuthorizationStatusDenied = 2;
constexpr AVAuthorizationStatus AVAuthorizationStatusAuthorized = 3;

using AVMediaType = const char*;

// The address of the framework's AVMediaTypeAudio constant, or null when the
// framework does not export it (a weakly linked constant).
const AVMediaType* AVMediaTypeAudioRef();

struct AVCaptureDevice {
  static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType media_type);
  // Asks the user when the status is not determined; the handler is called
  // later, on a thread of the framework's, with whether access is granted.
  static void requestAccessForMediaType(AVMediaType media_type, std::function<void(bool granted)> handler);
};

}  // namespace tarvex::platform
