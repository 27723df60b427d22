#pragma once
// The process-wide meeting monitor: which conferencing application holds the
// audio devices. Only its start and its published value live here so far.
#include <optional>

#include "meeting_analyzer/types.hpp"

namespace tarvex {

// Starts the monitor thread on the first call; later calls return at once.
void ensure_meeting_monitor_started();

// The confirmed application; nullopt when none, or before the monitor has
// ever recorded one (reading does not create the value).
std::optional<MeetingApp> current_meeting_app_if_created();

// Records the confirmed application (creates the value on first use).
void set_current_meeting_app(std::optional<MeetingApp> app);

}  // namespace tarvex
