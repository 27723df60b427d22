#include "meeting_analyzer/monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "meeting_analyzer/thread_records.hpp"
#include "platform/scene.hpp"
#include "record/microphone.hpp"
#include "sound.hpp"

using namespace tarvex;

namespace {

// One process of a scene with one Core Audio process object.
std::string process(int pid, const std::string& name_json, int piri, int piro, const std::string& extra = "") {
  return fmt::format(R"({{"pid": {}, "name": {}, "audio": [{{"piri": {}, "piro": {}}}]{}}})", pid, name_json, piri, piro,
                     extra);
}

std::string scene_of(const std::vector<std::string>& processes, const std::string& more = "") {
  std::string list;
  for (const auto& p : processes) list += (list.empty() ? "" : ",") + p;
  return R"({"version": 1, "processes": [)" + list + "]" + more + "}";
}

}  // namespace

TEST(ActiveAudioClients, OnlyProcessesRunningBothDirectionsOnceEach) {
  struct Case {
    const char* name;
    std::string scene;
    std::vector<ActiveAudioClient> clients;
  };
  const Case cases[] = {
      {"input only is no client", scene_of({process(10, R"("zoom.us")", 1, 0)}), {}},
      {"output only is no client", scene_of({process(10, R"("zoom.us")", 0, 1)}), {}},
      {"both directions, on two objects, listed once",
       scene_of({R"({"pid": 10, "name": "zoom.us", "audio": [{"piri": 1}, {"piro": 1}, {"piri": 1, "piro": 1}]})"}),
       {{"zoom.us", 10}}},
      {"the object's pid counts, not the process it is listed under",
       scene_of({R"({"pid": 10, "name": "zoom.us"})", R"({"pid": 11, "name": "helper", "audio": [{"piri": 1, "piro": 1, "ppid": 10}]})"}),
       {{"zoom.us", 10}}},
      {"in Core Audio's order",
       scene_of({process(30, R"("Slack")", 1, 1), process(20, R"("zoom.us")", 1, 1), process(40, R"("idle")", 0, 0)}),
       {{"Slack", 30}, {"zoom.us", 20}}},
      {"the workspace's name comes first",
       scene_of({process(10, R"("zoom.us")", 1, 1, R"(, "application": {"name": "Zoom Workplace"})")}),
       {{"Zoom Workplace", 10}}},
      {"an application without a name falls back to proc_name",
       scene_of({process(10, R"("zoom.us")", 1, 1, R"(, "application": {"name": null, "bundle_id": "us.zoom.xos"})")}),
       {{"zoom.us", 10}}},
      {"no workspace, no proc_name: the pid",
       scene_of({process(4242, R"("hidden")", 1, 1, R"(, "libproc": false)")}), {{"PID 4242", 4242}}},
      {"a workspace without its list: proc_name",
       scene_of({process(10, R"("zoom.us")", 1, 1, R"(, "application": {"name": "Zoom"})")},
                R"(, "app_kit": {"nil_answers": ["runningApplications"]})"),
       {{"zoom.us", 10}}},
      {"bytes that are not UTF-8 are replaced", scene_of({process(10, R"({"hex": "7a6f6f6dff2e7573"})", 1, 1)}),
       {{"zoom\uFFFD.us", 10}}},
      {"corespeechd is left out, other spellings are not",
       scene_of({process(10, R"("corespeechd")", 1, 1), process(11, R"("CoreSpeechd")", 1, 1)}),
       {{"CoreSpeechd", 11}}},
      {"a failing process list gives no clients",
       scene_of({process(10, R"("zoom.us")", 1, 1)},
                R"(, "core_audio": {"faults": [{"call": "AudioObjectGetPropertyData", "selector": "prs#", "status": "what"}]})"),
       {}},
      {"an object whose pid cannot be read is passed over",
       scene_of({process(10, R"("zoom.us")", 1, 1), process(11, R"("Slack")", 1, 1)},
                R"(, "core_audio": {"faults": [{"call": "AudioObjectGetPropertyData", "selector": "ppid", "status": "!obj", "count": 1, "after": 1}]})"),
       {{"Slack", 11}}},
      {"a flag that cannot be read does not qualify",
       scene_of({process(10, R"("zoom.us")", 1, 1)},
                R"(, "core_audio": {"faults": [{"call": "AudioObjectGetPropertyData", "object": 2001, "selector": "piro", "status": "!obj"}]})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::use_scene_for_testing(c.scene);
    EXPECT_EQ(get_active_audio_clients(), c.clients);
  }
}

TEST(ActiveAudioClients, RecordsEachClientAndTheLeftOutProcess) {
  platform::use_scene_for_testing(scene_of({process(4242, R"("zoom.us")", 1, 1), process(77, R"("corespeechd")", 1, 1)}));
  testkit::ThreadRecords records;
  get_active_audio_clients();
  EXPECT_EQ(records.messages(), (std::vector<std::string>{"DEBUG Found active mic+speaker client: name=zoom.us, pid=4242",
                                                          "DEBUG Skipping blacklisted process: name=corespeechd, pid=77"}));
}

TEST(ActiveAudioClients, ThisProcessIsNeverListedWhileItCapturesAndPlays) {
  platform::use_scene_for_testing(R"({"version": 1, "audio": {
      "devices": [{"id": 73, "input": {"channels": 1, "source": {"kind": "noise", "amplitude": 0.1}}},
                  {"id": 80, "output": {"channels": 2}}],
      "default_input": 73, "default_output": 80},
    "processes": [{"pid": 10, "name": "zoom.us", "audio": [{"piri": 1, "piro": 1}]}]})");
  auto mic = microphone_recorder_new();
  ASSERT_TRUE(mic) << mic.error().message();
  auto noise = play_white_noise(60'000);
  ASSERT_TRUE(noise) << noise.error().message();
  ASSERT_TRUE((*noise)->play().has_value());
  auto chunk = (*mic)->read_chunk();
  ASSERT_TRUE(std::holds_alternative<AudioChunk>(chunk)) << "the microphone delivers";
  EXPECT_EQ(get_active_audio_clients(), (std::vector<ActiveAudioClient>{{"zoom.us", 10}}));
}

TEST(DetectMeetingApp, ByNameAndForChromeByItsWindows) {
  // Chrome 100 owns windows; its renderer 101 owns none; 300 is a browser
  // whose only Meet window is minimized.
  const std::string windows = R"(, "windows": [
      {"kCGWindowNumber": 1, "kCGWindowOwnerPID": 100, "kCGWindowName": "Inbox - Google Chrome"},
      {"kCGWindowNumber": 2, "kCGWindowOwnerPID": 200, "kCGWindowName": "MEET - Weekly"},
      {"kCGWindowNumber": 3, "kCGWindowOwnerPID": 201, "kCGWindowName": "Call xyz-abcd-efg now"},
      {"kCGWindowNumber": 4, "kCGWindowOwnerPID": 202, "kCGWindowName": "XYZ-ABCD-EFG"},
      {"kCGWindowNumber": 5, "kCGWindowOwnerPID": 203, "kCGWindowName": "Meet: planning"},
      {"kCGWindowNumber": 6, "kCGWindowOwnerPID": 300, "kCGWindowName": "Meet - hidden", "kCGWindowLayer": -1},
      {"kCGWindowNumber": 7, "kCGWindowOwnerPID": 300, "kCGWindowName": "Meet - on layer 0", "kCGWindowLayer": 0,
       "kCGWindowIsOnscreen": false},
      {"kCGWindowNumber": 8, "kCGWindowOwnerPID": 400, "kCGWindowName": "Meet - x", "kCGWindowLayer": -1}
    ])";
  platform::use_scene_for_testing(R"({"version": 1, "processes": [
      {"pid": 101, "ppid": 200, "name": "Google Chrome Helper"}, {"pid": 102, "ppid": 100, "name": "Google Chrome Helper"},
      {"pid": 401, "ppid": 400, "name": "Google Chrome Helper"}])" + windows + "}");
  struct Case {
    pid_t pid;
    const char* name;
    MeetingApp app;
  };
  const Case cases[] = {
      {1, "zoom.us", MeetingApp::Zoom},
      {1, "Microsoft Teams", MeetingApp::Teams},
      {1, "Slack", MeetingApp::Slack},
      {1, "FaceTime", MeetingApp::Other},
      {1, "zoom and slack", MeetingApp::Zoom},
      {1, "ZOOM", MeetingApp::Zoom},
      {1, "Slac\u212A", MeetingApp::Slack},  // KELVIN SIGN lower-cases to k
      {100, "Google Chrome", MeetingApp::Other},
      {200, "Google Chrome", MeetingApp::GoogleMeet},
      {201, "Google Chrome", MeetingApp::GoogleMeet},
      {202, "Google Chrome", MeetingApp::Other},
      {203, "Google Chrome", MeetingApp::Other},
      {300, "Google Chrome", MeetingApp::GoogleMeet},
      {101, "Google Chrome Helper", MeetingApp::GoogleMeet},  // through its parent, 200
      {102, "Google Chrome Helper", MeetingApp::Other},       // its parent 100 has no Meet window
      {401, "Google Chrome Helper", MeetingApp::Other},       // the parent's only Meet window is minimized
      {200, "Google Chrome zoom", MeetingApp::GoogleMeet},
      {100, "Google Chrome zoom", MeetingApp::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_meeting_app(c.pid, c.name), c.app) << c.pid << " " << c.name;

  // A renderer that owns a window is judged by its own windows only.
  platform::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 101, "ppid": 200, "name": "Helper"}],
    "windows": [{"kCGWindowNumber": 1, "kCGWindowOwnerPID": 101, "kCGWindowName": "Extension"},
                {"kCGWindowNumber": 2, "kCGWindowOwnerPID": 200, "kCGWindowName": "Meet - Weekly"}]})");
  EXPECT_EQ(detect_meeting_app(101, "Google Chrome Helper"), MeetingApp::Other);
  platform::use_scene_for_testing(R"({"version": 1, "windows": 3})");
  EXPECT_EQ(detect_meeting_app(200, "Google Chrome"), MeetingApp::Other);
}

TEST(GetParentPid, ComesFromTheBsdInfo) {
  platform::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 101, "ppid": 200, "name": "Helper"},
    {"pid": 102, "name": "hidden", "libproc": false}]})");
  EXPECT_EQ(get_parent_pid(101), 200);
  EXPECT_EQ(get_parent_pid(102), std::nullopt);
  EXPECT_EQ(get_parent_pid(103), std::nullopt);
  EXPECT_EQ(get_parent_pid(::getpid()), ::getppid());
}

namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Time moves only when the monitor sleeps, or when a cycle takes long.
class FakeClock final : public MonitorClock {
 public:
  std::uint64_t now_ns() override { return now; }
  void sleep_until_ns(std::uint64_t deadline) override {
    sleeps.push_back(deadline);
    now = std::max(now, deadline);
  }
  std::uint64_t now = 0;
  std::vector<std::uint64_t> sleeps;
};

// What the cycles see from a given time on, and how long a cycle there takes.
struct Phase {
  std::uint64_t from_ms;
  std::optional<MeetingApp> seen;
  std::uint64_t cycle_ms = 0;
};

struct MonitorRun {
  std::vector<std::pair<std::uint64_t, std::string>> records;  // cycle start in ms, "LEVEL message"
  std::vector<std::uint64_t> cycle_ms;
  std::vector<std::pair<std::uint64_t, bool>> flag;  // after each cycle
  std::optional<MeetingApp> confirmed;
};

// Runs the monitor for `cycles` cycles over the phases, from a confirmed value.
MonitorRun run_monitor(std::vector<Phase> phases, int cycles, std::optional<MeetingApp> start = std::nullopt) {
  FakeClock clock;
  ConfirmedMeetingApp app(start);
  std::atomic<bool> detected(start.has_value());
  MeetingMonitor monitor(app, detected, clock, [&]() -> std::optional<MeetingApp> {
    const Phase* now = &phases.front();
    for (const auto& p : phases)
      if (clock.now >= p.from_ms * kMs) now = &p;
    clock.now += now->cycle_ms * kMs;
    return now->seen;
  });
  MonitorRun run;
  for (int i = 0; i < cycles; ++i) {
    testkit::ThreadRecords records;
    const std::size_t sleeps = clock.sleeps.size();
    const std::uint64_t before = clock.now;
    monitor.step();
    // The cycle began after the step's last sleep.
    std::uint64_t began = clock.sleeps.size() > sleeps ? clock.sleeps.back() : before;
    run.cycle_ms.push_back(began / kMs);
    for (const auto& m : records.messages())
      if (m.find("Found active meeting app") == std::string::npos) run.records.emplace_back(began / kMs, m);
    run.flag.emplace_back(began / kMs, detected.load());
  }
  auto g = app.lock();
  run.confirmed = *g;
  return run;
}

}  // namespace

TEST(MeetingMonitor, ConfirmsANewApplicationAfterFiveSecondsOfSightings) {
  MonitorRun run = run_monitor({{0, MeetingApp::Zoom}}, 30);
  ASSERT_EQ(run.cycle_ms.front(), 200u) << "the first cycle waits for the bucket's first token";
  ASSERT_GE(run.records.size(), 26u);
  EXPECT_EQ(run.records[0], (std::pair<std::uint64_t, std::string>{
                                200, "DEBUG New state detected: None -> Some(Zoom), starting 5s debounce"}));
  std::vector<std::string> remaining;
  for (std::size_t i = 1; i < 25; ++i) {
    EXPECT_EQ(run.records[i].first, 200 + 200 * i);
    remaining.push_back(run.records[i].second);
  }
  // 4.8 s to 0.2 s remaining, in whole seconds.
  for (std::size_t i = 0; i < remaining.size(); ++i)
    EXPECT_EQ(remaining[i], fmt::format("DEBUG State change pending: None -> Some(Zoom) ({}s remaining)", 4 - i / 5));
  EXPECT_EQ(run.records[25], (std::pair<std::uint64_t, std::string>{
                                 5200, "INFO Meeting state changed (after 5s debounce): None -> Some(Zoom)"}));
  EXPECT_EQ(run.records.size(), 26u) << "a confirmed value seen again writes nothing";
  EXPECT_EQ(run.confirmed, MeetingApp::Zoom);
  for (auto [at, flag] : run.flag) EXPECT_EQ(flag, at >= 5200) << at;
}

TEST(MeetingMonitor, RevertsRestartsAndDebouncesTheChangeToNone) {
  // Zoom seen for 3 s, then nothing again: the change is dropped.
  MonitorRun reverted = run_monitor({{0, MeetingApp::Zoom}, {3200, std::nullopt}}, 40);
  EXPECT_EQ(reverted.confirmed, std::nullopt);
  std::vector<std::string> reverts;
  for (auto& [at, m] : reverted.records)
    if (m.find("reverted") != std::string::npos) reverts.emplace_back(fmt::format("{} {}", at, m));
  EXPECT_EQ(reverts, std::vector<std::string>{"3200 DEBUG State reverted to confirmed state: None, canceling pending change"});
  for (auto [at, flag] : reverted.flag) EXPECT_FALSE(flag) << at;

  // Zoom pending, then Slack: Slack's wait starts at its first sighting.
  MonitorRun restarted = run_monitor({{0, MeetingApp::Zoom}, {1000, MeetingApp::Slack}}, 40);
  EXPECT_EQ(restarted.records[4], (std::pair<std::uint64_t, std::string>{
                                      1000, "DEBUG New state detected: None -> Some(Slack), starting 5s debounce"}));
  EXPECT_EQ(restarted.records.back(), (std::pair<std::uint64_t, std::string>{
                                          6000, "INFO Meeting state changed (after 5s debounce): None -> Some(Slack)"}));
  EXPECT_EQ(restarted.confirmed, MeetingApp::Slack);

  // Zoom confirmed, then no client: None is confirmed 5 s later and clears the flag.
  MonitorRun ended = run_monitor({{0, std::nullopt}}, 27, MeetingApp::Zoom);
  EXPECT_EQ(ended.records.front().second, "DEBUG New state detected: Some(Zoom) -> None, starting 5s debounce");
  EXPECT_EQ(ended.records.back(), (std::pair<std::uint64_t, std::string>{
                                      5200, "INFO Meeting state changed (after 5s debounce): Some(Zoom) -> None"}));
  EXPECT_EQ(ended.confirmed, std::nullopt);
  for (auto [at, flag] : ended.flag) EXPECT_EQ(flag, at < 5200) << at;
}

TEST(MeetingMonitor, TokenBucketAllowsFiveCyclesBackToBackAfterASlowOne) {
  // The cycle starting at 400 ms takes 1.2 s.
  MonitorRun run = run_monitor({{0, std::nullopt}, {400, std::nullopt, 1200}, {401, std::nullopt}}, 9);
  EXPECT_EQ(run.cycle_ms, (std::vector<std::uint64_t>{200, 400, 1600, 1600, 1600, 1600, 1600, 1800, 2000}));

  TokenBucket bucket(MEETING_MONITOR_MAX_TOKENS, 200 * kMs, 0);
  EXPECT_FALSE(bucket.try_take(199 * kMs));
  EXPECT_EQ(bucket.next_addition_ns(), 200 * kMs);
  EXPECT_TRUE(bucket.try_take(200 * kMs));
  EXPECT_FALSE(bucket.try_take(399 * kMs));
  // Ten periods late: capped at five tokens, the next addition ten periods on.
  int taken = 0;
  while (bucket.try_take(2300 * kMs)) ++taken;
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(bucket.next_addition_ns(), 2400 * kMs);
}
