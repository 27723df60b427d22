#include "permission.hpp"

// Until the platform's permission calls are wired in, every permission reads
// as granted, as on the built-in machine.
namespace tarvex {

bool check_microphone_permission(bool) { return true; }
bool check_screenshot_permission(bool) { return true; }
bool check_system_audio_permission(bool) { return true; }
bool check_accessibility_permission(bool) { return true; }

}  // namespace tarvex
