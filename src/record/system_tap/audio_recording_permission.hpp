#pragma once
// The system-audio capture permission, through the private TCC framework
// opened at run time by path.
#include <string_view>

namespace tarvex::system_tap {

enum class AudioRecordingPermissionStatus { Unknown, Denied, Authorized };
std::string_view status_text(AudioRecordingPermissionStatus s);  // "unknown", "denied", "authorized"

class AudioRecordingPermission {
 public:
  // The framework's preflight answer: 0 authorized, 1 denied, else unknown.
  static AudioRecordingPermissionStatus status();
  // Asks the user; the completion only logs. Does not wait for it.
  static void request();
  // Forgets the loaded framework, so the next use loads it again (tests).
  static void reset_for_testing();
};

}  // namespace tarvex::system_tap

extern "C" {
// Whether the process may capture system audio; with `request` the user is
// asked while the status is unknown.
bool recorder_check_permission(bool request);
}
