#pragma once
// The process-wide meeting monitor: which conferencing application holds the
// audio devices, and the client list and classification it is built on.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "meeting_analyzer/types.hpp"

namespace tarvex {

// A process with Core Audio input and output running at the same time.
struct ActiveAudioClient {
  std::string name;
  pid_t pid = 0;
  bool operator==(const ActiveAudioClient&) const = default;
};

// Every process that runs input and output now, each pid once, in Core Audio's
// order of process objects, without this process; empty when Core Audio fails.
std::vector<ActiveAudioClient> get_active_audio_clients();

// Which conferencing application the process is.
MeetingApp detect_meeting_app(pid_t pid, std::string_view name);

// Starts the monitor thread on the first call; later calls return at once.
void ensure_meeting_monitor_started();

// Whether the last confirmed application is a meeting application. Written
// only by the monitor; read without a lock.
extern std::atomic<bool> MEETING_DETECTED;
bool meeting_detected();

// The confirmed application; nullopt when none, or before the monitor has
// ever recorded one (reading does not create the value).
std::optional<MeetingApp> current_meeting_app_if_created();

// Tests: replaces both monitor values as a confirmation would.
void set_current_meeting_app(std::optional<MeetingApp> app);

}  // namespace tarvex
