// The stand-in's processes: libproc, AppKit's running applications and
// screen, and Core Audio's process objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_kit.hpp"
#include "platform/core_audio.hpp"
#include "platform/libproc.hpp"
#include "platform/scene.hpp"
#include "record/microphone.hpp"
#include "sound.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace tarvex::platform;

namespace {

constexpr const char* kProcesses = R"json({"version": 1,
  "processes": [
    {"pid": 4242, "ppid": 4000, "name": "zoom.us", "application": {"name": "zoom.us", "bundle_id": "us.zoom.xos"},
     "audio": [{"piri": 1, "piro": 1}, {"piri": 0, "piro": true, "ppid": 77, "pbid": "other"}]},
    {"pid": 4300, "name": "Google Chrome Helper (Renderer)", "comm": "Google Chrome H"},
    {"pid": 4400, "name": {"hex": "6162ff63"}, "libproc": false, "application": {"name": null}},
    {"pid": 4500, "name": "Slack", "application": {"name": "Slack"}}
  ]})json";

std::vector<std::int32_t> listed_pids() {
  const int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  std::vector<std::int32_t> pids(static_cast<std::size_t>(needed) / sizeof(std::int32_t));
  const int got = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), needed);
  pids.resize(static_cast<std::size_t>(got) / sizeof(std::int32_t));
  return pids;
}

std::optional<std::string> name_of(int pid) {
  std::array<char, 1024> buffer{};
  if (proc_name(pid, buffer.data(), buffer.size()) < 1) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<UInt32> process_u32(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 v = 0, size = sizeof v;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &v) != noErr) return std::nullopt;
  return v;
}

std::vector<AudioObjectID> process_object_list() {
  AudioObjectPropertyAddress a{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), noErr);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()), noErr);
  return ids;
}

struct ProcessObject {
  UInt32 pid, piri, piro;
  std::string bundle;
  bool operator==(const ProcessObject&) const = default;
};

std::vector<ProcessObject> process_objects() {
  std::vector<ProcessObject> out;
  for (auto id : process_object_list()) {
    AudioObjectPropertyAddress a{kAudioProcessPropertyBundleID, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef bundle = nullptr;
    UInt32 size = sizeof bundle;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &bundle), noErr);
    out.push_back({*process_u32(id, kAudioProcessPropertyPID), *process_u32(id, kAudioProcessPropertyIsRunningInput),
                   *process_u32(id, kAudioProcessPropertyIsRunningOutput), CFStringGetText(bundle)});
    CFRelease(bundle);
  }
  return out;
}

}  // namespace

TEST(Libproc, ListsThisProcessAndTheSceneProcessesLibprocKnows) {
  use_scene_for_testing(kProcesses);
  EXPECT_EQ(listed_pids(), (std::vector<std::int32_t>{::getpid(), 4242, 4300, 4500}));
  std::array<std::int32_t, 2> small{};
  EXPECT_EQ(proc_listpids(PROC_ALL_PIDS, 0, small.data(), sizeof small), static_cast<int>(sizeof small));
  EXPECT_EQ(small[1], 4242);
  EXPECT_EQ(proc_listpids(2, 0, nullptr, 0), -1);

  EXPECT_EQ(name_of(4242), "zoom.us");
  EXPECT_EQ(name_of(4400), std::nullopt);  // hidden from libproc
  EXPECT_EQ(name_of(999), std::nullopt);
  EXPECT_TRUE(name_of(::getpid()).has_value());
  std::array<char, 4> tiny{};
  EXPECT_EQ(proc_name(4242, tiny.data(), tiny.size()), 3);
  EXPECT_STREQ(tiny.data(), "zoo");
}

TEST(Libproc, BsdInfoHoldsParentAndShortName) {
  use_scene_for_testing(kProcesses);
  struct Case {
    int pid;
    std::uint32_t ppid;
    const char* comm;
  };
  for (const Case& c : {Case{4242, 4000, "zoom.us"}, Case{4300, 1, "Google Chrome H"}, Case{4500, 1, "Slack"}}) {
    SCOPED_TRACE(c.pid);
    proc_bsdinfo info{};
    ASSERT_EQ(proc_pidinfo(c.pid, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
    EXPECT_EQ(info.pbi_pid, static_cast<std::uint32_t>(c.pid));
    EXPECT_EQ(info.pbi_ppid, c.ppid);
    EXPECT_STREQ(info.pbi_comm, c.comm);
  }
  proc_bsdinfo info{};
  EXPECT_EQ(proc_pidinfo(4400, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
  EXPECT_EQ(proc_pidinfo(4242, PROC_PIDTBSDINFO, 0, &info, sizeof info - 1), 0);
  EXPECT_EQ(proc_pidinfo(4242, 2, 0, &info, sizeof info), 0);
  ASSERT_EQ(proc_pidinfo(::getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.pbi_ppid, static_cast<std::uint32_t>(::getppid()));
}

TEST(Libproc, ProcessNamesMayBeAnyBytesAndCommDefaultsToTheNamesStart) {
  use_scene_for_testing(R"({"version": 1, "processes": [
    {"pid": 10, "name": {"hex": "6162ff63"}}, {"pid": 11, "name": "a-very-long-process-name"}]})");
  EXPECT_EQ(name_of(10), "ab\xff" "c");
  proc_bsdinfo info{};
  ASSERT_EQ(proc_pidinfo(11, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  EXPECT_STREQ(info.pbi_comm, "a-very-long-pro");
  EXPECT_STREQ(info.pbi_name, "a-very-long-process-name");
}

TEST(Libproc, SceneFaultsFailTheNamedCalls) {
  use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 10, "name": "ten"}, {"pid": 11, "name": "eleven"}],
    "faults": [{"call": "proc_listpids", "count": 1}, {"call": "proc_name", "pid": 11},
               {"call": "proc_pidinfo", "after": 1, "count": 1}]})");
  EXPECT_EQ(proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0), -1);
  EXPECT_GT(proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0), 0);
  EXPECT_EQ(name_of(10), "ten");
  EXPECT_EQ(name_of(11), std::nullopt);
  proc_bsdinfo info{};
  EXPECT_EQ(proc_pidinfo(10, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  EXPECT_EQ(proc_pidinfo(10, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
  EXPECT_EQ(proc_pidinfo(10, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
}

namespace {

struct RunningApp {
  std::int32_t pid;
  std::optional<std::string> name, bundle;
  bool operator==(const RunningApp&) const = default;
};

std::optional<std::string> text_of(id string) {
  if (!string) return std::nullopt;
  return std::string(objc_msgSend<const char*>(string, sel_registerName("UTF8String")));
}

// nullopt when a step answers nil.
std::optional<std::vector<RunningApp>> running_applications() {
  AutoreleasePool pool;
  Class ws = objc_getClass("NSWorkspace");
  id shared = objc_msgSend<id>(ws, sel_registerName("sharedWorkspace"));
  id apps = objc_msgSend<id>(shared, sel_registerName("runningApplications"));
  if (!apps) return std::nullopt;
  std::vector<RunningApp> out;
  const auto n = objc_msgSend<NSUInteger>(apps, sel_registerName("count"));
  for (NSUInteger i = 0; i < n; ++i) {
    id app = objc_msgSend<id>(apps, sel_registerName("objectAtIndex:"), i);
    out.push_back({objc_msgSend<std::int32_t>(app, sel_registerName("processIdentifier")),
                   text_of(objc_msgSend<id>(app, sel_registerName("localizedName"))),
                   text_of(objc_msgSend<id>(app, sel_registerName("bundleIdentifier")))});
  }
  return out;
}

std::optional<double> scale_factor() {
  AutoreleasePool pool;
  id screen = objc_msgSend<id>(objc_getClass("NSScreen"), sel_registerName("mainScreen"));
  if (!screen) return std::nullopt;
  return objc_msgSend<double>(screen, sel_registerName("backingScaleFactor"));
}

}  // namespace

TEST(AppKit, RunningApplicationsAreTheProcessesWithAnApplication) {
  use_scene_for_testing(kProcesses);
  EXPECT_EQ(running_applications(), (std::vector<RunningApp>{{4242, "zoom.us", "us.zoom.xos"},
                                                              {4400, std::nullopt, std::nullopt},
                                                              {4500, "Slack", std::nullopt}}));
  EXPECT_EQ(scale_factor(), 2.0);
  EXPECT_EQ(objc_getClass("NSApplication"), nil);
}

TEST(AppKit, SceneMakesClassesAndAnswersNil) {
  struct Case {
    const char* app_kit;
    bool workspace_list;
    std::optional<double> scale;
  };
  const Case cases[] = {
      {R"({"backing_scale_factor": 1.5})", true, 1.5},
      {R"({"nil_classes": ["NSScreen"]})", true, std::nullopt},
      {R"({"nil_answers": ["mainScreen"]})", true, std::nullopt},
      {R"({"nil_classes": ["NSWorkspace"]})", false, 2.0},
      {R"({"nil_answers": ["sharedWorkspace"]})", false, 2.0},
      {R"({"nil_answers": ["runningApplications"]})", false, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_kit);
    use_scene_for_testing(std::string(R"({"version": 1, "processes": [{"pid": 5, "name": "x", "application": {}}],
      "app_kit": )") + c.app_kit + "}");
    EXPECT_EQ(running_applications().has_value(), c.workspace_list);
    EXPECT_EQ(scale_factor(), c.scale);
  }
  use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 5, "name": "x", "application": {"name": "X"}}],
    "app_kit": {"nil_answers": ["localizedName"]}})");
  EXPECT_EQ(running_applications(), (std::vector<RunningApp>{{5, std::nullopt, std::nullopt}}));
}

TEST(CoreAudioProcesses, SceneProcessObjectsFollowThisProcessInOrder) {
  use_scene_for_testing(kProcesses);
  const UInt32 self = static_cast<UInt32>(::getpid());
  EXPECT_EQ(process_objects(), (std::vector<ProcessObject>{{self, 0, 0, ""},
                                                            {4242, 1, 1, "us.zoom.xos"},
                                                            {77, 0, 1, "other"}}));
  auto ids = process_object_list();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(CoreAudioProcesses, ThisProcessShowsTheStreamsItRuns) {
  use_scene_for_testing(R"({"version": 1, "audio": {
    "devices": [{"id": 73, "input": {"channels": 1}}, {"id": 80, "output": {"channels": 2}}],
    "default_input": 73, "default_output": 80, "pacing": {"speed": 4}}})");
  const AudioObjectID own = process_object_list().front();
  auto flags = [&] {
    return std::pair{*process_u32(own, kAudioProcessPropertyIsRunningInput),
                     *process_u32(own, kAudioProcessPropertyIsRunningOutput)};
  };
  EXPECT_EQ(flags(), (std::pair<UInt32, UInt32>{0, 0}));
  auto mic = microphone_recorder_new();
  ASSERT_TRUE(mic) << mic.error().message();
  EXPECT_EQ(flags(), (std::pair<UInt32, UInt32>{1, 0}));
  auto noise = play_white_noise(60'000);
  ASSERT_TRUE(noise) << noise.error().message();
  ASSERT_TRUE((*noise)->play().has_value());
  EXPECT_EQ(flags(), (std::pair<UInt32, UInt32>{1, 1}));
  noise->reset();
  EXPECT_EQ(flags(), (std::pair<UInt32, UInt32>{1, 0}));
  mic->reset();
  EXPECT_EQ(flags(), (std::pair<UInt32, UInt32>{0, 0}));
}

TEST(CoreAudioProcesses, ProcessAudioEventsChangeTheFlags) {
  use_scene_for_testing(R"({"version": 1,
    "processes": [{"pid": 4242, "name": "zoom.us", "audio": [{"piri": 1, "piro": 1}, {"piri": 1, "piro": 1}]}],
    "events": [{"at_ms": 0, "kind": "process_audio", "pid": 4242, "index": 1, "piri": 0},
               {"at_ms": 50, "kind": "process_audio", "pid": 4242, "piro": false}]})");
  EXPECT_TRUE(testkit::eventually([] {
    auto p = process_objects();
    return p.size() == 3 && p[1].piri == 1 && p[1].piro == 0 && p[2].piri == 0 && p[2].piro == 0;
  })) << "flags did not change";
}

TEST(Scene, RejectsMalformedProcessSections) {
  struct Bad {
    const char* json;
    const char* message_part;
  };
  const Bad cases[] = {
      {R"({"version": 1, "processes": {}})", "processes: expected a list"},
      {R"({"version": 1, "processes": [{"name": "x"}]})", "processes[0]: a process needs a pid"},
      {R"({"version": 1, "processes": [{"pid": 0, "name": "x"}]})", "processes[0].pid: expected a process id"},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x"}, {"pid": 3, "name": "y"}]})", "pid 3 is given twice"},
      {R"({"version": 1, "processes": [{"pid": 3, "name": {"hex": "zz"}}]})", "processes[0].name.hex"},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x", "comm": "sixteen-bytes-xx"}]})", "at most 15 bytes"},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x", "audio": [{"piri": 1, "loud": 1}]}]})",
       "processes[0].audio[0]: unknown key \"loud\""},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x", "ax": {"AXChildren": [{"ref": "nope"}]}}]})",
       "processes[0].ax.AXChildren[0].ref: no element has the id \"nope\""},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x", "ax": {"AXRole": {"error": "kAXErrorOops"}}}]})",
       "processes[0].ax.AXRole.error"},
      {R"({"version": 1, "processes": [{"pid": 3, "name": "x", "ax": {"AXPosition": {"point": [1]}}}]})",
       "expected a list of 2 numbers"},
      {R"({"version": 1, "app_kit": {"scale": 2}})", "app_kit: unknown key \"scale\""},
      {R"({"version": 1, "window_images": {"seven": "a.png"}})", "window_images.seven: the key must be a window number"},
      {R"({"version": 1, "faults": [{"call": "CFRelease"}]})", "faults[0].call: no faults for \"CFRelease\""},
      {R"({"version": 1, "events": [{"kind": "process_audio", "pid": 9}]})", "events[0].pid: no process with pid 9"},
      {R"({"version": 1, "processes": [{"pid": 9, "name": "x"}],
          "events": [{"kind": "process_audio", "pid": 9, "index": 0}]})", "process 9 has 0 audio objects"},
  };
  for (const auto& c : cases) {
    auto s = load_scene_from_json(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.message_part), std::string::npos) << s.error().message();
  }
}
