#include "record/system_tap/system_recorder_lib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/core_audio_internal.hpp"
#include "platform/core_audio_tap.hpp"
#include "platform/four_cc.hpp"
#include "platform/mach_time.hpp"
#include "platform/scene.hpp"
#include "record/system_tap/core_audio_text.hpp"
#include "record/system_tap/lib_log_capture.hpp"
#include "record/system_tap/recorder.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace tarvex::platform;
using namespace std::chrono_literals;
using tarvex::test_support::LibLogCapture;
namespace cai = tarvex::platform::core_audio_internal;
namespace cat = tarvex::platform::core_audio_tap_internal;

namespace {

std::int32_t st(const char (&code)[5]) { return static_cast<std::int32_t>(four_cc(code)); }

std::string scene(const std::string& system_output = "{}", const std::string& extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": 20}}, "devices": [
      {{"id": 80, "name": "Speakers", "uid": "BuiltInSpeakerDevice", "nominal_sample_rate": 48000,
        "available_sample_rates": [44100, 48000], "output": {{"channels": 2}}}},
      {{"id": 81, "name": "Headphones", "uid": "Headphones", "output": {{"channels": 2}}}}],
      "default_output": 80, "system_output": {}}} {}}})",
                     system_output, extra);
}

std::string error_text() {
  char* e = recorder_get_error();
  if (!e) return "<null>";
  std::string s = e;
  std::free(e);
  return s;
}

struct Event {
  bool empty;
  std::uint32_t length;
  std::uint64_t index;
  std::uint64_t time;
  std::string queue;
};

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::atomic<bool> released{false};
  std::atomic<bool> used_after_release{false};
  std::chrono::microseconds delay{0};

  static void callback(const CTapEvent* e, void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    if (s->released.load()) s->used_after_release.store(true);
    if (s->delay.count()) std::this_thread::sleep_for(s->delay);
    std::lock_guard lk(s->mu);
    s->events.push_back({e->data == nullptr, e->dataLength, e->index, e->time, dispatch_current_queue_label()});
    s->cv.notify_all();
  }
  std::vector<Event> wait_for(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, limit, [&] { return events.size() >= n; })) << "only " << events.size() << " events";
    return events;
  }
  std::vector<Event> wait_for_empty() {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] {
      for (const auto& e : events)
        if (e.empty) return true;
      return false;
    }));
    return events;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

std::size_t live_taps() { return cai::objects_of_class(kAudioTapClassID).size(); }
std::size_t live_aggregates() { return cai::objects_of_class(kAudioAggregateDeviceClassID).size(); }

class RecorderLib : public ::testing::Test {
 protected:
  void SetUp() override { set_timebase_for_testing(1, 1); }
  void TearDown() override {
    // Before the sinks go: the module may deliver until clean-up returns.
    recorder_cleanup();
    set_timebase_for_testing(1, 1);
    EXPECT_EQ(live_taps(), 0u);
    EXPECT_EQ(live_aggregates(), 0u);
    EXPECT_EQ(cat::io_proc_count(), 0u);
    EXPECT_EQ(cai::listener_count(), 0u);
  }
  // A sink that lives until the fixture is gone, after TearDown's clean-up.
  Sink& new_sink() { return *sinks_.emplace_back(std::make_unique<Sink>()); }

  LibLogCapture lib;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

const char* kStereoFloat48k =
    "AudioStreamBasicDescription(\n  sampleRate: 48000.0,\n  formatFlags: 0x9,\n  bytesPerPacket: 8,\n"
    "  framesPerPacket: 1,\n  bytesPerFrame: 8,\n  channelsPerFrame: 2,\n  bitsPerChannel: 32\n)";

}  // namespace

TEST(SystemTapTexts, AddressesFormatsAndErrors) {
  using system_tap::CoreAudioError;
  EXPECT_EQ(system_tap::address_text({four_cc("sfmt"), four_cc("outp"), 0}), "sfmt/outp/main");
  EXPECT_EQ(system_tap::address_text({four_cc("uid "), four_cc("glob"), four_cc("abcd")}), "uid /glob/abcd");

  AudioStreamBasicDescription f{48000, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
  EXPECT_EQ(system_tap::format_text(f), kStereoFloat48k);
  f.mSampleRate = 44100.5;
  f.mFormatFlags = 0x2c;
  EXPECT_TRUE(system_tap::format_text(f).starts_with(
      "AudioStreamBasicDescription(\n  sampleRate: 44100.5,\n  formatFlags: 0x2C,\n"));

  struct Case {
    CoreAudioError error;
    const char* text;
  };
  const Case cases[] = {
      {{CoreAudioError::Kind::PropertyDataSizeError, "StreamFormat", -50}, "Error reading data size for StreamFormat: -50"},
      {{CoreAudioError::Kind::PropertyReadError, "tfmt/glob/main", 2003329396}, "Error reading data for tfmt/glob/main: 2003329396"},
      {{CoreAudioError::Kind::InvalidProcessID, "", 42}, "Invalid process identifier: 42"},
      {{CoreAudioError::Kind::InvalidObjectID, "", 0}, "Invalid audio object ID"},
      {{CoreAudioError::Kind::RequiresSystemObject, "", 0}, "Operation only supported for the system object"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST_F(RecorderLib, ExportsWithoutARecorder) {
  use_scene_for_testing(scene());
  EXPECT_EQ(error_text(), "<null>");
  EXPECT_FALSE(recorder_start());
  EXPECT_EQ(error_text(), "Recorder not initialized");
  CAudioStreamDescription d{};
  EXPECT_FALSE(recorder_get_tap_description(&d));
  EXPECT_EQ(error_text(), "Recorder not initialized");
  EXPECT_FALSE(recorder_get_aggregate_device_description(nullptr));
  EXPECT_EQ(error_text(), "Recorder not initialized");
  EXPECT_FALSE(recorder_is_recording());
  recorder_stop();
  EXPECT_TRUE(lib.lines().empty());
  recorder_cleanup();
  EXPECT_EQ(error_text(), "<null>");
  EXPECT_TRUE(lib.lines().empty());
}

TEST_F(RecorderLib, InitInstallsTheOutputListenersOnceAndClearsTheLastError) {
  use_scene_for_testing(scene());
  EXPECT_FALSE(recorder_start());
  ASSERT_TRUE(recorder_init());
  EXPECT_EQ(error_text(), "<null>");
  ASSERT_TRUE(recorder_init());
  EXPECT_EQ(lib.lines(), (std::vector<std::string>{
                             "INFO: Recorder init",
                             "INFO: Setting up format change listener",
                             "INFO: Format change listener added for sfmt/outp/main",
                             "INFO: Format change listener added for nsrt/outp/main",
                             "INFO: Default device change listener added",
                         }));
  EXPECT_EQ(cai::listener_count(), 3u);
}

TEST_F(RecorderLib, FormatListenerSetupFailuresKeepTheRecorder) {
  struct Case {
    const char* name;
    std::string scene;
    std::string line;
  };
  const Case cases[] = {
      {"output format size read fails",
       scene("{}", R"(, "core_audio": {"faults": [
           {"call": "AudioObjectGetPropertyDataSize", "object": 80, "selector": "sfmt", "status": "what"}]})"),
       fmt::format("ERROR: Failed to setup format change listener: Error reading data size for StreamFormat: {}", st("what"))},
      {"output format read fails",
       scene("{}", R"(, "core_audio": {"faults": [
           {"call": "AudioObjectGetPropertyData", "object": 80, "selector": "sfmt", "status": "!siz"}]})"),
       fmt::format("ERROR: Failed to setup format change listener: Error reading data for StreamFormat: {}", st("!siz"))},
      {"no system output device",
       R"({"version": 1, "audio": {"devices": [{"id": 81, "output": {}}], "default_output": null}})",
       fmt::format("ERROR: Failed to setup format change listener: Error reading data size for StreamFormat: {}",
                   st("!obj"))},
      {"default device read fails",
       scene("{}", R"(, "core_audio": {"faults": [
           {"call": "AudioObjectGetPropertyDataSize", "selector": "sOut", "status": "what"}]})"),
       fmt::format("ERROR: Failed to setup format change listener: Error reading data size for sOut/glob/main: {}",
                   st("what"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_scene_for_testing(c.scene);
    lib.clear();
    EXPECT_TRUE(recorder_init());
    EXPECT_EQ(lib.count(c.line), 1u) << fmt::format("{}", fmt::join(lib.lines(), "\n"));
    EXPECT_EQ(lib.count_prefix("INFO: Format change listener added"), 0u);
    EXPECT_EQ(cai::listener_count(), 0u);
    EXPECT_EQ(error_text(), "<null>");  // the recorder's own failure, not the module's last error
    recorder_cleanup();
  }
}

TEST_F(RecorderLib, DescriptionGettersBeforeAnyStart) {
  use_scene_for_testing(scene());
  ASSERT_TRUE(recorder_init());
  EXPECT_FALSE(recorder_get_tap_description(nullptr));
  EXPECT_EQ(error_text(), "Stream description pointer is null");
  lib.clear();
  CAudioStreamDescription d{};
  EXPECT_FALSE(recorder_get_tap_description(&d));
  EXPECT_EQ(error_text(), fmt::format("Failed to extract tap format: Error reading data size for tfmt/glob/main: {}", st("!obj")));
  EXPECT_TRUE(lib.lines().empty());
  EXPECT_FALSE(recorder_get_aggregate_device_description(&d));
  EXPECT_EQ(error_text(),
            fmt::format("Failed to extract aggregate device format: Error reading data size for StreamFormat: {}", st("!obj")));
  EXPECT_EQ(lib.lines(), std::vector<std::string>{fmt::format(
                             "ERROR: Failed to get aggregate device format data size: {}, falling back to tap format", st("!obj"))});
}

TEST_F(RecorderLib, StartDeliversNumberedEventsOnTheRecorderQueue) {
  set_timebase_for_testing(125, 3);
  use_scene_for_testing(scene());
  Sink& sink = new_sink();
  ASSERT_TRUE(recorder_init());
  recorder_set_callback(&Sink::callback, &sink);
  ASSERT_TRUE(recorder_start());
  auto events = sink.wait_for(6);
  EXPECT_TRUE(recorder_is_recording());
  const double period_ns = 512.0 / 48000 * 1e9;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(events[i].empty);
    EXPECT_EQ(events[i].index, i);
    EXPECT_EQ(events[i].length, 512u * 2 * 4);
    EXPECT_EQ(events[i].queue, "Recorder");
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(events[i].time - events[i - 1].time), period_ns, 100);
    }
  }
  ASSERT_TRUE(testkit::eventually([&] { return lib.contains("INFO: System audio recording started"); }, 20s));
  const AudioObjectID tap = cai::objects_of_class(kAudioTapClassID).at(0);
  const AudioObjectID agg = cai::objects_of_class(kAudioAggregateDeviceClassID).at(0);
  auto lines = lib.lines();
  const std::vector<std::string> expected = {
      "INFO: Recorder init",
      "INFO: Setting up format change listener",
      "INFO: Format change listener added for sfmt/outp/main",
      "INFO: Format change listener added for nsrt/outp/main",
      "INFO: Default device change listener added",
      "INFO: Setting tap event callback",
      fmt::format("INFO: Created aggregate device #{}", agg),
      std::string("INFO: Tap Format: ") + kStereoFloat48k,
      fmt::format("INFO: Setting up aggregate device format listener for device {}", agg),
      "INFO: Aggregate device format listener added",
      "INFO: Run tap!",
      "INFO: Recording started",
      "INFO: System audio recording started",
  };
  EXPECT_EQ(lines, expected);

  // The aggregate device's name carries the tap's id; its main sub-device is the output device.
  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  ASSERT_EQ(AudioObjectGetPropertyData(agg, &name, 0, nullptr, &size, &s), noErr);
  EXPECT_EQ(CFStringGetText(s), fmt::format("Tap-{}", tap));
  CFRelease(s);

  CAudioStreamDescription d{};
  lib.clear();
  ASSERT_TRUE(recorder_get_aggregate_device_description(&d));
  EXPECT_EQ(lib.lines(), std::vector<std::string>{std::string("INFO: Aggregate device format: ") + kStereoFloat48k});
  EXPECT_EQ(d.sampleRate, 48000);
  EXPECT_EQ(d.channelsPerFrame, 2u);
  EXPECT_EQ(d.formatID, kAudioFormatLinearPCM);
  ASSERT_TRUE(recorder_get_tap_description(&d));
  EXPECT_EQ(d.bitsPerChannel, 32u);

  lib.clear();
  recorder_stop();
  EXPECT_FALSE(recorder_is_recording());
  EXPECT_EQ(live_taps(), 0u);
  EXPECT_EQ(live_aggregates(), 0u);
  EXPECT_EQ(cai::listener_count(), 0u);
  const std::size_t delivered = sink.size();
  recorder_stop();
  recorder_cleanup();
  EXPECT_EQ(lib.lines(), (std::vector<std::string>{
                             "INFO: Format change listener removed for sfmt/outp/main",
                             "INFO: Format change listener removed for nsrt/outp/main",
                             "INFO: Default device change listener removed",
                             "INFO: Aggregate device listener removed",
                             "INFO: System audio recording stopped",
                             "INFO: System audio recording already stopped",
                             "INFO: System audio recording already stopped",
                             "INFO: Recorder is not recording, skipping invalidate",
                         }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.size(), delivered);
}

TEST_F(RecorderLib, CallbackSetBeforeInitReachesNothingWhileTheIndexAdvances) {
  use_scene_for_testing(scene());
  Sink& sink = new_sink();
  recorder_set_callback(&Sink::callback, &sink);
  ASSERT_TRUE(recorder_init());
  ASSERT_TRUE(recorder_start());
  ASSERT_TRUE(testkit::eventually([] { return cat::delivered_cycles() >= 4; }, 20s));
  // Delivered cycles run on the module's own queue afterwards; give it time
  // to count them before the callback is set.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_FALSE(lib.contains("INFO: Setting tap event callback"));
  recorder_set_callback(&Sink::callback, &sink);
  auto events = sink.wait_for(1);
  EXPECT_GE(events[0].index, 3u);
}

TEST_F(RecorderLib, BuffersWithoutDataAreSkippedAndTheIndexStaysConsecutive) {
  use_scene_for_testing(scene(R"({"interleaved": false, "null_buffers": [{"cycle": 1, "buffers": [0]}, {"cycle": 2}]})"));
  Sink& sink = new_sink();
  ASSERT_TRUE(recorder_init());
  recorder_set_callback(&Sink::callback, &sink);
  ASSERT_TRUE(recorder_start());
  auto e = sink.wait_for(4);
  EXPECT_EQ(e[0].length, 2 * 512u * 4);
  EXPECT_EQ(e[1].length, 512u * 4);  // the one buffer with data
  EXPECT_EQ(e[2].length, 2 * 512u * 4);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(e[i].index, i);
  const double period_ns = 512.0 / 48000 * 1e9;
  EXPECT_NEAR(static_cast<double>(e[2].time - e[1].time), 2 * period_ns, 10);  // cycle 2 delivered nothing
  EXPECT_EQ(lib.count("ERROR: No audio data available in buffer 0"), 2u);
  EXPECT_EQ(lib.count("ERROR: No audio data available in buffer 1"), 1u);
  EXPECT_EQ(lib.count("ERROR: No valid audio data in any buffer"), 1u);
}

TEST_F(RecorderLib, OutputChangesStopTheCaptureWithOneEmptyEvent) {
  struct Case {
    const char* name;
    std::string system_output;
    std::function<void()> trigger;
    std::string property_line;
  };
  const Case cases[] = {
      {"system output format change", R"({"format_changes": [{"after_cycles": 6, "sample_rate": 44100}]})", [] {},
       "INFO: Property changed: sfmt/outp/main on device 80"},
      {"default output device change", "{}",
       [] {
         AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
         UInt32 dev = 81;
         ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof dev, &dev), noErr);
       },
       "INFO: Property changed: dOut/glob/main on device 1"},
      {"nominal rate change of the output device", "{}",
       [] {
         AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
         Float64 rate = 44100;
         ASSERT_EQ(AudioObjectSetPropertyData(80, &a, 0, nullptr, sizeof rate, &rate), noErr);
       },
       "INFO: Property changed: sfmt/outp/main on device 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_scene_for_testing(scene(c.system_output));
    lib.clear();
    Sink& sink = new_sink();
    ASSERT_TRUE(recorder_init());
    recorder_set_callback(&Sink::callback, &sink);
    ASSERT_TRUE(recorder_start());
    sink.wait_for(3);
    c.trigger();
    auto events = sink.wait_for_empty();
    std::this_thread::sleep_for(100ms);
    events = sink.wait_for(0);
    std::size_t empties = 0;
    for (const auto& e : events) empties += e.empty ? 1 : 0;
    EXPECT_EQ(empties, 1u);
    EXPECT_TRUE(events.back().empty) << "a data event came after the end";
    EXPECT_EQ(events.back().queue, "Recorder.recorderQueue");
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].index, i);
    EXPECT_FALSE(recorder_is_recording());
    EXPECT_EQ(live_taps(), 0u);
    EXPECT_EQ(live_aggregates(), 0u);
    EXPECT_TRUE(lib.contains(c.property_line));
    EXPECT_TRUE(lib.contains("INFO: handleFormatChange - Format changed, stopping recording"));
    EXPECT_EQ(lib.count("INFO: Recording stopped due to format change, empty data sent to callback"), 1u);
    lib.clear();
    recorder_stop();
    EXPECT_EQ(lib.lines(), std::vector<std::string>{"INFO: System audio recording already stopped"});
    recorder_cleanup();
  }
}

TEST_F(RecorderLib, FailedStartsReportTheirTextAndLeaveNothingBehind) {
  struct Case {
    const char* fault;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string tap_failed = fmt::format("Process tap creation failed with error {}", st("what"));
  const Case cases[] = {
      {R"({"call": "AudioHardwareCreateProcessTap", "status": "what"})", tap_failed,
       {"INFO: " + tap_failed, "ERROR: Failed to prepare tap"}},
      {R"({"call": "AudioObjectGetPropertyDataSize", "selector": "sOut", "status": "what", "after": 1})",
       fmt::format("Error reading device UID: Error reading data size for sOut/glob/main: {}", st("what")),
       {"ERROR: Failed to prepare tap"}},
      {R"({"call": "AudioObjectGetPropertyData", "object": 80, "selector": "uid ", "status": "!obj"})",
       fmt::format("Error reading device UID: Error reading data for uid /glob/main: {}", st("!obj")),
       {"ERROR: Failed to prepare tap"}},
      {R"({"call": "AudioHardwareCreateAggregateDevice", "status": "nope"})",
       fmt::format("Failed to create aggregate device: {}", st("nope")),
       {fmt::format("ERROR: Failed to create aggregate device: {}", st("nope")), "ERROR: Failed to prepare tap"}},
      {R"({"call": "AudioObjectGetPropertyDataSize", "selector": "tfmt", "status": "who?"})",
       fmt::format("Error reading device UID: Error reading data size for tfmt/glob/main: {}", st("who?")),
       {"ERROR: Failed to prepare tap"}},
      {R"({"call": "AudioDeviceCreateIOProcIDWithBlock", "status": "!dev"})",
       fmt::format("Failed to create device I/O proc: {}", st("!dev")),
       {fmt::format("INFO: Failed to create device I/O proc: {}", st("!dev"))}},
      {R"({"call": "AudioDeviceStart", "status": "!dev"})", fmt::format("Failed to start audio device: {}", st("!dev")),
       {fmt::format("INFO: Failed to start audio device: {}", st("!dev"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string fault = c.fault;
    fault.insert(fault.size() - 1, R"(, "count": 1)");
    use_scene_for_testing(scene("{}", fmt::format(R"(, "core_audio": {{"faults": [{}]}})", fault)));
    lib.clear();
    Sink& sink = new_sink();
    ASSERT_TRUE(recorder_init());
    recorder_set_callback(&Sink::callback, &sink);
    EXPECT_FALSE(recorder_start());
    EXPECT_EQ(error_text(), c.text);
    for (const auto& l : c.lines) EXPECT_EQ(lib.count(l), 1u) << l << "\n" << fmt::format("{}", fmt::join(lib.lines(), "\n"));
    EXPECT_FALSE(lib.contains("INFO: Recording started"));
    EXPECT_FALSE(recorder_is_recording());
    // What the failed start created is gone; the output listeners stay.
    EXPECT_EQ(live_taps(), 0u);
    EXPECT_EQ(live_aggregates(), 0u);
    EXPECT_EQ(cat::io_proc_count(), 0u);
    EXPECT_EQ(cai::listener_count(), 3u);
    // The fault fired once: the same recorder starts now.
    ASSERT_TRUE(recorder_start());
    sink.wait_for(2);
    EXPECT_EQ(live_taps(), 1u);
    EXPECT_EQ(live_aggregates(), 1u);
    recorder_cleanup();
  }
}

TEST_F(RecorderLib, DescriptionReadFailuresOfARunningCapture) {
  struct Case {
    const char* fault;
    bool tap;
    std::string text;
    std::string line;
  };
  // In a fresh scene the tap is object 100 and the aggregate device 101.
  const Case cases[] = {
      {R"({"call": "AudioObjectGetPropertyDataSize", "object": 101, "selector": "sfmt", "status": "what"})", false,
       fmt::format("Failed to extract aggregate device format: Error reading data size for StreamFormat: {}", st("what")),
       fmt::format("ERROR: Failed to get aggregate device format data size: {}, falling back to tap format", st("what"))},
      {R"({"call": "AudioObjectGetPropertyData", "object": 101, "selector": "sfmt", "status": "!siz"})", false,
       fmt::format("Failed to extract aggregate device format: Error reading data for StreamFormat: {}", st("!siz")),
       fmt::format("ERROR: Failed to read aggregate device format: {}, falling back to tap format", st("!siz"))},
      {R"({"call": "AudioObjectGetPropertyDataSize", "selector": "tfmt", "status": "what", "after": 1})", true,
       fmt::format("Failed to extract tap format: Error reading data size for tfmt/glob/main: {}", st("what")), ""},
      {R"({"call": "AudioObjectGetPropertyData", "selector": "tfmt", "status": "!siz", "after": 1})", true,
       fmt::format("Failed to extract tap format: Error reading data for tfmt/glob/main: {}", st("!siz")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    use_scene_for_testing(scene("{}", fmt::format(R"(, "core_audio": {{"faults": [{}]}})", c.fault)));
    ASSERT_TRUE(recorder_init());
    ASSERT_TRUE(recorder_start());
    ASSERT_EQ(cai::objects_of_class(kAudioAggregateDeviceClassID), std::vector<AudioObjectID>{101});
    // The start's last line is written on the queue after the start has
    // reported back; wait for it so only the read's own lines are counted.
    ASSERT_TRUE(testkit::eventually([&] { return lib.contains("INFO: System audio recording started"); }, 20s));
    lib.clear();
    CAudioStreamDescription d{};
    EXPECT_FALSE(c.tap ? recorder_get_tap_description(&d) : recorder_get_aggregate_device_description(&d));
    EXPECT_EQ(error_text(), c.text);
    EXPECT_EQ(lib.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    recorder_cleanup();
  }
}

TEST_F(RecorderLib, CleanupReturnsOnlyWhenNoDeliveryCanReachTheContext) {
  // Fast pacing: the queue fills faster than the slow callback drains it.
  use_scene_for_testing(R"({"version": 1, "audio": {"pacing": {"speed": 50}, "devices": [
      {"id": 80, "uid": "Out", "output": {"channels": 2}}], "default_output": 80}})");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Sink* sink = &new_sink();
    sink->delay = 300us;
    ASSERT_TRUE(recorder_init());
    recorder_set_callback(&Sink::callback, sink);
    ASSERT_TRUE(recorder_start());
    sink->wait_for(20);
    recorder_cleanup();
    sink->released.store(true);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sink->used_after_release.load());
    EXPECT_EQ(error_text(), "<null>");
    EXPECT_EQ(cai::listener_count(), 0u);
  }
}

TEST(RecorderLibStart, WorkThatFindsTheRecorderGoneStillReports) {
  auto q = dispatch_queue_create("Recorder.recorderQueue");
  auto done = dispatch_semaphore_create(0);
  std::atomic<int> reports{0};
  std::atomic<bool> outcome{true};
  system_tap::Recorder::post_start(std::weak_ptr<system_tap::Recorder>{}, q, [&](bool ok) {
    outcome = ok;
    ++reports;
    dispatch_semaphore_signal(done);
  });
  ASSERT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 20'000'000'000)), 0);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_FALSE(outcome.load());
}
