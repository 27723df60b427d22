#pragma once
// The privacy database behind the stand-in's permission calls (AVFoundation,
// Core Graphics, Accessibility, TCC): current states from the active scene,
// and what a request does. Every request is written to the journal.
#include <cstdint>
#include <optional>

#include "platform/scene.hpp"

namespace tarvex::platform {

struct PermissionStatus {
  PermissionState state;
  std::optional<std::int64_t> raw;  // a raw platform value the scene puts in place of the state
};

PermissionStatus permission_status(PermissionKind kind);

// Asks for the permission. A prompt is shown only while the state is not
// determined; the user's answer (the scene's "on_request") becomes the state.
// Returns the state after the request and whether a prompt was shown.
struct PermissionRequestOutcome {
  PermissionState state;
  bool prompt_shown;
  std::uint32_t response_delay_ms;
};
PermissionRequestOutcome permission_request(PermissionKind kind);

}  // namespace tarvex::platform
