#include "meeting_analyzer/monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "logging.hpp"
#include "platform/core_audio.hpp"
#include "thread.hpp"
#include "unicode.hpp"

namespace tarvex {

std::atomic<bool> MEETING_DETECTED{false};

namespace {

constexpr std::string_view kTarget = "tarvex_recorder::meeting_analyzer::monitor";

std::atomic<Mutex<std::optional<MeetingApp>>*> g_current_app{nullptr};
std::once_flag g_monitor_once;
std::once_flag g_app_once;

Mutex<std::optional<MeetingApp>>& current_app_value() {
  std::call_once(g_app_once, [] { g_current_app.store(new Mutex<std::optional<MeetingApp>>(), std::memory_order_release); });
  return *g_current_app.load(std::memory_order_acquire);
}

std::optional<platform::UInt32> read_u32(platform::AudioObjectID object, platform::AudioObjectPropertySelector selector) {
  platform::AudioObjectPropertyAddress address{selector, platform::kAudioObjectPropertyScopeGlobal,
                                               platform::kAudioObjectPropertyElementMain};
  platform::UInt32 value = 0;
  platform::UInt32 size = sizeof value;
  if (platform::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != platform::noErr) return std::nullopt;
  return value;
}

std::vector<platform::AudioObjectID> process_objects() {
  platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyProcessObjectList,
                                               platform::kAudioObjectPropertyScopeGlobal,
                                               platform::kAudioObjectPropertyElementMain};
  platform::UInt32 size = 0;
  if (platform::AudioObjectGetPropertyDataSize(platform::kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
      platform::noErr)
    return {};
  std::vector<platform::AudioObjectID> ids(size / sizeof(platform::AudioObjectID));
  if (ids.empty()) return ids;
  if (platform::AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) !=
      platform::noErr)
    return {};
  ids.resize(size / sizeof(platform::AudioObjectID));
  return ids;
}

std::string process_display_name(pid_t pid) { return fmt::format("PID {}", pid); }

// Holds the monitor's place for the life of the process until the detection
// loop runs in it.
void meeting_monitor_run() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
}

}  // namespace

std::vector<ActiveAudioClient> get_active_audio_clients() {
  // Ordered as Core Audio lists the objects: callers take the first client,
  // and an order that changed between calls would change their answer.
  std::vector<pid_t> candidates;
  std::set<pid_t> inputs, outputs;
  for (auto object : process_objects()) {
    auto pid = read_u32(object, platform::kAudioProcessPropertyPID);
    if (!pid) continue;
    auto p = static_cast<pid_t>(*pid);
    auto in = read_u32(object, platform::kAudioProcessPropertyIsRunningInput);
    auto out = read_u32(object, platform::kAudioProcessPropertyIsRunningOutput);
    if (in && *in != 0) inputs.insert(p);
    if (out && *out != 0) outputs.insert(p);
    if (inputs.count(p) && outputs.count(p) &&
        std::find(candidates.begin(), candidates.end(), p) == candidates.end())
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

MeetingApp detect_meeting_app(pid_t, std::string_view name) {
  const std::string lower = unicode_lower(name);
  if (lower.find("chrome") != std::string::npos) return MeetingApp::Other;
  if (lower.find("zoom") != std::string::npos) return MeetingApp::Zoom;
  if (lower.find("teams") != std::string::npos) return MeetingApp::Teams;
  if (lower.find("slack") != std::string::npos) return MeetingApp::Slack;
  return MeetingApp::Other;
}

void ensure_meeting_monitor_started() {
  std::call_once(g_monitor_once, [] {
    current_app_value();
    auto h = spawn_thread("", meeting_monitor_run);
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
