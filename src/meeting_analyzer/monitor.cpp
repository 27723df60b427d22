#include "meeting_analyzer/monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "clock.hpp"
#include "logging.hpp"
#include "meeting_analyzer/utils.hpp"
#include "platform/app_kit.hpp"
#include "platform/core_audio.hpp"
#include "platform/libproc.hpp"
#include "unicode.hpp"
#include "utf8.hpp"

namespace tarvex {

std::atomic<bool> MEETING_DETECTED{false};

namespace {

namespace pf = platform;

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::monitor";
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

std::atomic<ConfirmedMeetingApp*> g_current_app{nullptr};
std::once_flag g_monitor_once;
std::once_flag g_app_once;

ConfirmedMeetingApp& current_app_value() {
  std::call_once(g_app_once, [] { g_current_app.store(new ConfirmedMeetingApp(), std::memory_order_release); });
  return *g_current_app.load(std::memory_order_acquire);
}

std::optional<pf::UInt32> read_u32(pf::AudioObjectID object, pf::AudioObjectPropertySelector selector) {
  pf::AudioObjectPropertyAddress address{selector, pf::kAudioObjectPropertyScopeGlobal, pf::kAudioObjectPropertyElementMain};
  pf::UInt32 value = 0;
  pf::UInt32 size = sizeof value;
  if (pf::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != pf::noErr) return std::nullopt;
  return value;
}

std::vector<pf::AudioObjectID> process_objects() {
  pf::AudioObjectPropertyAddress address{pf::kAudioHardwarePropertyProcessObjectList, pf::kAudioObjectPropertyScopeGlobal,
                                         pf::kAudioObjectPropertyElementMain};
  pf::UInt32 size = 0;
  if (pf::AudioObjectGetPropertyDataSize(pf::kAudioObjectSystemObject, &address, 0, nullptr, &size) != pf::noErr) return {};
  std::vector<pf::AudioObjectID> ids(size / sizeof(pf::AudioObjectID));
  if (ids.empty()) return ids;
  if (pf::AudioObjectGetPropertyData(pf::kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != pf::noErr)
    return {};
  ids.resize(size / sizeof(pf::AudioObjectID));
  return ids;
}

// The localized name NSWorkspace gives the running application.
std::optional<std::string> workspace_name(pid_t pid) {
  static const pf::SEL shared_workspace = pf::sel_registerName("sharedWorkspace");
  static const pf::SEL running_applications = pf::sel_registerName("runningApplications");
  static const pf::SEL count = pf::sel_registerName("count");
  static const pf::SEL object_at_index = pf::sel_registerName("objectAtIndex:");
  static const pf::SEL process_identifier = pf::sel_registerName("processIdentifier");
  static const pf::SEL localized_name = pf::sel_registerName("localizedName");
  static const pf::SEL utf8_string = pf::sel_registerName("UTF8String");
  pf::AutoreleasePool pool;
  pf::Class workspace_class = pf::objc_getClass("NSWorkspace");
  if (!workspace_class) return std::nullopt;
  pf::id workspace = pf::objc_msgSend<pf::id>(workspace_class, shared_workspace);
  if (!workspace) return std::nullopt;
  pf::id apps = pf::objc_msgSend<pf::id>(workspace, running_applications);
  if (!apps) return std::nullopt;
  const auto n = pf::objc_msgSend<pf::NSUInteger>(apps, count);
  for (pf::NSUInteger i = 0; i < n; ++i) {
    pf::id app = pf::objc_msgSend<pf::id>(apps, object_at_index, i);
    if (pf::objc_msgSend<std::int32_t>(app, process_identifier) != pid) continue;
    pf::id name = pf::objc_msgSend<pf::id>(app, localized_name);
    if (!name) continue;
    const char* text = pf::objc_msgSend<const char*>(name, utf8_string);
    return std::string(text ? text : "");
  }
  return std::nullopt;
}

std::string process_display_name(pid_t pid) {
  if (auto name = workspace_name(pid)) return *name;
  std::array<char, 1024> buffer{};
  if (pf::proc_name(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size())) < 1) return fmt::format("PID {}", pid);
  return utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

std::vector<const WindowInfo*> visible_windows_of(const std::vector<WindowInfo>& windows, pid_t pid) {
  std::vector<const WindowInfo*> out;
  for (const auto& w : windows)
    if (w.owner_pid == pid && !w.is_minimized) out.push_back(&w);
  return out;
}

MeetingApp detect_chrome(pid_t pid) {
  auto windows = get_all_windows();
  if (!windows) return MeetingApp::Other;
  for (const WindowInfo* w : chrome_window_candidates(*windows, pid))
    if (is_meet_window_title(w->title)) return MeetingApp::GoogleMeet;
  return MeetingApp::Other;
}

class SteadyMonitorClock final : public MonitorClock {
 public:
  std::uint64_t now_ns() override { return monotonic_now_ns(); }
  void sleep_until_ns(std::uint64_t deadline_ns) override {
    // sleep_for resumes after an interrupting signal by itself.
    for (std::uint64_t now = now_ns(); now < deadline_ns; now = now_ns())
      std::this_thread::sleep_for(std::chrono::nanoseconds(deadline_ns - now));
  }
};

std::optional<MeetingApp> detect_first_client() {
  auto clients = get_active_audio_clients();
  if (clients.empty()) return std::nullopt;
  return detect_meeting_app(clients.front().pid, clients.front().name);
}

}  // namespace

bool is_meet_window_title(const std::string& title) {
  return unicode_lower(title).starts_with("meet -") || re2::RE2::PartialMatch(title, MEET_CODE_REGEX());
}

std::vector<const WindowInfo*> chrome_window_candidates(const std::vector<WindowInfo>& windows, pid_t pid) {
  auto candidates = visible_windows_of(windows, pid);
  if (candidates.empty())
    if (auto parent = get_parent_pid(pid)) candidates = visible_windows_of(windows, *parent);
  return candidates;
}

std::vector<ActiveAudioClient> get_active_audio_clients() {
  // In Core Audio's order of objects: callers take the first client, and an
  // order that changed from call to call would keep changing their answer.
  std::vector<pid_t> candidates;
  std::set<pid_t> inputs, outputs;
  for (auto object : process_objects()) {
    auto pid = read_u32(object, pf::kAudioProcessPropertyPID);
    if (!pid) continue;
    const auto p = static_cast<pid_t>(*pid);
    auto in = read_u32(object, pf::kAudioProcessPropertyIsRunningInput);
    auto out = read_u32(object, pf::kAudioProcessPropertyIsRunningOutput);
    if (in && *in != 0) inputs.insert(p);
    if (out && *out != 0) outputs.insert(p);
    if (inputs.count(p) && outputs.count(p) && std::find(candidates.begin(), candidates.end(), p) == candidates.end())
      candidates.push_back(p);
  }
  std::vector<ActiveAudioClient> clients;
  const pid_t self = ::getpid();
  for (pid_t pid : candidates) {
    if (pid == self) continue;
    std::string name = process_display_name(pid);
    if (name == "corespeechd") {
      TLOG_DEBUG(kTarget, fmt::format("Skipping blacklisted process: name={}, pid={}", name, pid));
      continue;
    }
    TLOG_DEBUG(kTarget, fmt::format("Found active mic+speaker client: name={}, pid={}", name, pid));
    clients.push_back({std::move(name), pid});
  }
  return clients;
}

MeetingApp detect_meeting_app(pid_t pid, std::string_view name) {
  const std::string lower = unicode_lower(name);
  if (lower.find("chrome") != std::string::npos) return detect_chrome(pid);
  if (lower.find("zoom") != std::string::npos) return MeetingApp::Zoom;
  if (lower.find("teams") != std::string::npos) return MeetingApp::Teams;
  if (lower.find("slack") != std::string::npos) return MeetingApp::Slack;
  return MeetingApp::Other;
}

std::optional<pid_t> get_parent_pid(pid_t pid) {
  pf::proc_bsdinfo info{};
  if (pf::proc_pidinfo(pid, pf::PROC_PIDTBSDINFO, 0, &info, sizeof info) <= 0) return std::nullopt;
  return static_cast<pid_t>(info.pbi_ppid);
}

const re2::RE2& MEET_CODE_REGEX() {
  static const re2::RE2* re = new re2::RE2("[a-z]{3}-[a-z]{4}-[a-z]{3}");
  return *re;
}

TokenBucket::TokenBucket(std::uint32_t capacity, std::uint64_t period_ns, std::uint64_t start_ns)
    : capacity_(capacity), period_ns_(period_ns), next_ns_(start_ns + period_ns) {}

bool TokenBucket::try_take(std::uint64_t now_ns) {
  if (now_ns >= next_ns_) {
    const std::uint64_t periods = 1 + (now_ns - next_ns_) / period_ns_;
    tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity_, tokens_ + periods));
    next_ns_ += periods * period_ns_;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

MeetingMonitor::MeetingMonitor(ConfirmedMeetingApp& app, std::atomic<bool>& detected, MonitorClock& clock, Detect detect)
    : app_(app),
      detected_(detected),
      clock_(clock),
      detect_(std::move(detect)),
      bucket_(MEETING_MONITOR_MAX_TOKENS, MEETING_MONITOR_INTERVAL_MS * kNsPerMs, clock.now_ns()) {}

void MeetingMonitor::step() {
  while (!bucket_.try_take(clock_.now_ns())) clock_.sleep_until_ns(bucket_.next_addition_ns());
  cycle();
}

void MeetingMonitor::cycle() {
  const std::optional<MeetingApp> detected = detect_();
  const std::uint64_t now = clock_.now_ns();
  TLOG_DEBUG(kTarget, fmt::format("Found active meeting app: app_type={}", optional_meeting_app_text(detected)));
  std::optional<MeetingApp> confirmed;
  {
    auto g = app_.lock();
    confirmed = *g;
  }
  if (detected == confirmed) {
    if (pending_)
      TLOG_DEBUG(kTarget, fmt::format("State reverted to confirmed state: {}, canceling pending change",
                                      optional_meeting_app_text(confirmed)));
    pending_.reset();
    return;
  }
  if (pending_ && pending_->app == detected) {
    const std::uint64_t elapsed = now - pending_->since_ns;
    const std::uint64_t debounce = MEETING_STATE_DEBOUNCE_SECONDS * kNsPerSecond;
    if (elapsed >= debounce) {
      detected_.store(detected.has_value(), std::memory_order_relaxed);
      auto g = app_.lock();
      TLOG_INFO(kTarget, fmt::format("Meeting state changed (after {}s debounce): {} -> {}", MEETING_STATE_DEBOUNCE_SECONDS,
                                     optional_meeting_app_text(*g), optional_meeting_app_text(detected)));
      *g = detected;
      pending_.reset();
    } else {
      TLOG_DEBUG(kTarget, fmt::format("State change pending: {} -> {} ({}s remaining)", optional_meeting_app_text(confirmed),
                                      optional_meeting_app_text(detected), (debounce - elapsed) / kNsPerSecond));
    }
    return;
  }
  TLOG_DEBUG(kTarget, fmt::format("New state detected: {} -> {}, starting {}s debounce", optional_meeting_app_text(confirmed),
                                  optional_meeting_app_text(detected), MEETING_STATE_DEBOUNCE_SECONDS));
  pending_ = Pending{detected, now};
}

void meeting_monitor_loop(ConfirmedMeetingApp& app, std::atomic<bool>& detected) {
  SteadyMonitorClock clock;
  MeetingMonitor monitor(app, detected, clock, detect_first_client);
  for (;;) monitor.step();
}

void ensure_meeting_monitor_started() {
  std::call_once(g_monitor_once, [] {
    ConfirmedMeetingApp& app = current_app_value();
    auto h = spawn_thread("", [&app] { meeting_monitor_loop(app, MEETING_DETECTED); });
    if (!h) abort_thread("Failed to start meeting monitor thread: " + h.error());
    h->detach();
  });
}

bool meeting_detected() { return MEETING_DETECTED.load(std::memory_order_relaxed); }

std::optional<MeetingApp> current_meeting_app_if_created() {
  auto* m = g_current_app.load(std::memory_order_acquire);
  if (!m) return std::nullopt;
  auto g = m->lock();
  return *g;
}

void set_current_meeting_app(std::optional<MeetingApp> app) {
  MEETING_DETECTED.store(app.has_value(), std::memory_order_relaxed);
  auto g = current_app_value().lock();
  *g = app;
}

}  // namespace tarvex
