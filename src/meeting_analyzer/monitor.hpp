#pragma once
// The process-wide meeting monitor: which conferencing application holds the
// audio devices, and the client list and classification it is built on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <re2/re2.h>

#include "meeting_analyzer/types.hpp"
#include "meeting_analyzer/utils.hpp"
#include "thread.hpp"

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

// Which conferencing application the process is; a Chrome process is Google
// Meet only when it (or, owning no window, its parent) shows a Meet window.
MeetingApp detect_meeting_app(pid_t pid, std::string_view name);

// The parent process, from libproc.
std::optional<pid_t> get_parent_pid(pid_t pid);

// A Google Meet meeting code ("abc-defg-hij"), searched anywhere in a text.
const re2::RE2& MEET_CODE_REGEX();
// A window title of a Meet call: "Meet -" in any case, or a meeting code.
bool is_meet_window_title(const std::string& title);
// The pid's windows that are not minimized, in list order, or its parent's
// when it has none (Chrome's helper processes own no window).
std::vector<const WindowInfo*> chrome_window_candidates(const std::vector<WindowInfo>& windows, pid_t pid);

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

// ---- the monitor's pieces, for its thread and for tests ----

inline constexpr std::uint64_t MEETING_STATE_DEBOUNCE_SECONDS = 5;
inline constexpr std::uint64_t MEETING_MONITOR_INTERVAL_MS = 200;
inline constexpr std::uint32_t MEETING_MONITOR_MAX_TOKENS = 5;

// The monotonic clock the monitor waits on.
class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  virtual std::uint64_t now_ns() = 0;
  // Returns once now_ns() has reached `deadline_ns`.
  virtual void sleep_until_ns(std::uint64_t deadline_ns) = 0;
};

// Starts empty; one token is added every `period_ns`, the first one period
// after `start_ns`, never more than `capacity` held.
class TokenBucket {
 public:
  TokenBucket(std::uint32_t capacity, std::uint64_t period_ns, std::uint64_t start_ns);
  // Adds what is due by `now_ns`, then takes one token if there is one.
  bool try_take(std::uint64_t now_ns);
  std::uint64_t next_addition_ns() const { return next_ns_; }

 private:
  std::uint32_t capacity_;
  std::uint64_t period_ns_;
  std::uint64_t next_ns_;
  std::uint32_t tokens_ = 0;
};

using ConfirmedMeetingApp = Mutex<std::optional<MeetingApp>>;

// One debounced view of the detected application: a new value becomes the
// confirmed one when every cycle for 5 s has seen it.
class MeetingMonitor {
 public:
  using Detect = std::function<std::optional<MeetingApp>()>;
  MeetingMonitor(ConfirmedMeetingApp& app, std::atomic<bool>& detected, MonitorClock& clock, Detect detect);
  // Waits for a token of the bucket, then runs one cycle.
  void step();
  // One cycle at the clock's present time.
  void cycle();

 private:
  struct Pending {
    std::optional<MeetingApp> app;
    std::uint64_t since_ns;
  };
  ConfirmedMeetingApp& app_;
  std::atomic<bool>& detected_;
  MonitorClock& clock_;
  Detect detect_;
  TokenBucket bucket_;
  std::optional<Pending> pending_;
};

// The monitor thread's body: the first active audio client's application,
// debounced into the two values, forever.
[[noreturn]] void meeting_monitor_loop(ConfirmedMeetingApp& app, std::atomic<bool>& detected);

}  // namespace tarvex
