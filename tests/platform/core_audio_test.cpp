#include "platform/core_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/core_audio_internal.hpp"
#include "platform/dispatch.hpp"
#include "platform/mach_time.hpp"
#include "platform/scene.hpp"

using namespace tarvex::platform;
using namespace std::chrono_literals;

namespace {

AudioObjectPropertyAddress addr(AudioObjectPropertySelector s, AudioObjectPropertyScope sc = kAudioObjectPropertyScopeGlobal) {
  return {s, sc, kAudioObjectPropertyElementMain};
}

template <class T>
OSStatus get(AudioObjectID id, AudioObjectPropertyAddress a, T& out) {
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &out);
}

std::string get_string(AudioObjectID id, AudioObjectPropertySelector sel, OSStatus* status = nullptr) {
  CFStringRef s = nullptr;
  OSStatus st = get(id, addr(sel), s);
  if (status) *status = st;
  std::string text = CFStringGetText(s);
  CFRelease(s);
  return text;
}

struct Notifications {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> seen;
  std::vector<std::string> queues;

  static OSStatus proc(AudioObjectID id, UInt32 n, const AudioObjectPropertyAddress* a, void* client) {
    auto* self = static_cast<Notifications*>(client);
    std::lock_guard lk(self->mu);
    for (UInt32 i = 0; i < n; ++i) self->seen.push_back({id, a[i].mSelector});
    self->queues.push_back(dispatch_current_queue_label());
    self->cv.notify_all();
    return noErr;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return seen.size() >= n; });
  }
};

class CoreAudio : public ::testing::Test {
 protected:
  void SetUp() override { activate_scene(builtin_scene()); }
  void TearDown() override { set_timebase_for_testing(1, 1); }
};

}  // namespace

TEST_F(CoreAudio, SystemObjectAndDevicesOfTheBuiltInScene) {
  AudioObjectID out = 0, in = 0, sys_out = 0;
  ASSERT_EQ(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDefaultOutputDevice), out), noErr);
  ASSERT_EQ(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDefaultInputDevice), in), noErr);
  ASSERT_EQ(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDefaultSystemOutputDevice), sys_out), noErr);
  EXPECT_EQ(out, 80u);
  EXPECT_EQ(in, 73u);
  EXPECT_EQ(sys_out, 80u);

  UInt32 transport = 0;
  ASSERT_EQ(get(out, addr(kAudioDevicePropertyTransportType), transport), noErr);
  EXPECT_EQ(transport, kAudioDeviceTransportTypeBuiltIn);
  long live = cf_live_objects_for_testing();
  EXPECT_EQ(get_string(out, kAudioDevicePropertyDeviceUID), "BuiltInSpeakerDevice");
  EXPECT_EQ(get_string(out, kAudioObjectPropertyName), "Built-in Output");
  EXPECT_EQ(cf_live_objects_for_testing(), live);

  AudioStreamBasicDescription f{};
  ASSERT_EQ(get(out, addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput), f), noErr);
  EXPECT_EQ(f.mSampleRate, 48000);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  EXPECT_EQ(f.mBytesPerFrame, 8u);
  // An output-only device has no input stream format.
  auto in_fmt = addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
  EXPECT_FALSE(AudioObjectHasProperty(out, &in_fmt));

  auto devs = addr(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devs, 0, nullptr, &size), noErr);
  ASSERT_EQ(size, 2 * sizeof(AudioObjectID));
  AudioObjectID ids[2];
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devs, 0, nullptr, &size, ids), noErr);
  EXPECT_EQ(ids[0], 73u);
  EXPECT_EQ(ids[1], 80u);
}

TEST_F(CoreAudio, StatusCodesForBadCalls) {
  UInt32 v = 0;
  EXPECT_EQ(get(999, addr(kAudioDevicePropertyTransportType), v), kAudioHardwareBadObjectError);
  EXPECT_EQ(get(80, addr(four_cc("zzzz")), v), kAudioHardwareUnknownPropertyError);
  std::uint16_t small = 0;
  EXPECT_EQ(get(80, addr(kAudioDevicePropertyTransportType), small), kAudioHardwareBadPropertySizeError);
  double rate = 44100;
  auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectSetPropertyData(80, &nsrt, 0, nullptr, sizeof rate, &rate), kAudioDeviceUnsupportedFormatError);
  auto tran = addr(kAudioDevicePropertyTransportType);
  EXPECT_EQ(AudioObjectSetPropertyData(80, &tran, 0, nullptr, sizeof v, &v), kAudioHardwareIllegalOperationError);
  AudioObjectID bogus = 12345;
  auto dout = addr(kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dout, 0, nullptr, sizeof bogus, &bogus),
            kAudioHardwareBadDeviceError);
}

TEST_F(CoreAudio, ListenersRunOnTheNotificationThreadUntilRemoved) {
  use_scene_for_testing(R"({"version": 1, "audio": {"devices": [
    {"id": 80, "output": {}}, {"id": 81, "output": {}}], "default_output": 80}})");
  Notifications n;
  auto dout = addr(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dout, &Notifications::proc, &n), noErr);
  AudioObjectID next = 81;
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dout, 0, nullptr, sizeof next, &next), noErr);
  ASSERT_TRUE(n.wait_for(1));
  {
    std::lock_guard lk(n.mu);
    EXPECT_EQ(n.seen[0], std::make_pair(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice));
    EXPECT_EQ(n.queues[0], std::string(core_audio_internal::kNotificationQueueLabel));
  }
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dout, &Notifications::proc, &n), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dout, &Notifications::proc, &n),
            kAudioHardwareUnknownPropertyError);
  next = 80;
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dout, 0, nullptr, sizeof next, &next), noErr);
  dispatch_sync(dispatch_queue_create("probe"), [] {});
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(n.mu);
  EXPECT_EQ(n.seen.size(), 1u);
  EXPECT_EQ(core_audio_internal::listener_count(), 0u);
}

TEST_F(CoreAudio, RemovalWaitsForARunningListener) {
  struct Slow {
    std::atomic<bool> entered{false}, finished{false};
    static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* c) {
      auto* s = static_cast<Slow*>(c);
      s->entered = true;
      std::this_thread::sleep_for(300ms);
      s->finished = true;
      return noErr;
    }
  } slow;
  auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  use_scene_for_testing(R"({"version": 1, "audio": {"devices": [
    {"id": 80, "available_sample_rates": [44100, 48000], "output": {}}]}})");
  ASSERT_EQ(AudioObjectAddPropertyListener(80, &nsrt, &Slow::proc, &slow), noErr);
  double rate = 44100;
  ASSERT_EQ(AudioObjectSetPropertyData(80, &nsrt, 0, nullptr, sizeof rate, &rate), noErr);
  while (!slow.entered) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(AudioObjectRemovePropertyListener(80, &nsrt, &Slow::proc, &slow), noErr);
  EXPECT_TRUE(slow.finished);
}

TEST_F(CoreAudio, SampleRateChangeMovesTheStreamFormatAndTellsBothListeners) {
  use_scene_for_testing(R"({"version": 1, "audio": {"devices": [
    {"id": 80, "nominal_sample_rate": 48000, "available_sample_rates": [44100, 48000], "output": {}}]},
    "events": [{"at_ms": 30, "kind": "nominal_sample_rate", "device": 80, "sample_rate": 44100}]})");
  Notifications n;
  auto wild = AudioObjectPropertyAddress{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                         kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(80, &wild, &Notifications::proc, &n), noErr);
  ASSERT_TRUE(n.wait_for(2));
  double rate = 0;
  ASSERT_EQ(get(80, addr(kAudioDevicePropertyNominalSampleRate), rate), noErr);
  EXPECT_EQ(rate, 44100);
  AudioStreamBasicDescription f{};
  ASSERT_EQ(get(80, addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput), f), noErr);
  EXPECT_EQ(f.mSampleRate, 44100);
  std::lock_guard lk(n.mu);
  EXPECT_EQ(n.seen[0].second, kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(n.seen[1].second, kAudioDevicePropertyStreamFormat);
  ASSERT_EQ(AudioObjectRemovePropertyListener(80, &wild, &Notifications::proc, &n), noErr);
}

TEST_F(CoreAudio, SceneFaultsFailCallsWithTheirStatus) {
  use_scene_for_testing(R"({"version": 1, "audio": {"devices": [{"id": 80, "output": {}}], "default_output": 80},
    "core_audio": {"faults": [
      {"call": "AudioObjectGetPropertyData", "object": 80, "selector": "uid ", "status": "!obj", "count": 1},
      {"call": "AudioObjectAddPropertyListener", "status": -50}]}})");
  OSStatus st = 0;
  get_string(80, kAudioDevicePropertyDeviceUID, &st);
  EXPECT_EQ(st, kAudioHardwareBadObjectError);
  EXPECT_EQ(get_string(80, kAudioDevicePropertyDeviceUID, &st), "SimulatedDevice80");
  EXPECT_EQ(st, noErr);
  Notifications n;
  auto a = addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
  EXPECT_EQ(AudioObjectAddPropertyListener(80, &a, &Notifications::proc, &n), -50);
  EXPECT_EQ(AudioObjectAddPropertyListener(80, &a, &Notifications::proc, &n), -50);
}

TEST_F(CoreAudio, DynamicObjectsJoinTheDeviceList) {
  auto agg = std::make_shared<core_audio_internal::AudioObjectImpl>(kAudioAggregateDeviceClassID);
  agg->properties[{kAudioObjectPropertyClass}] = kAudioAggregateDeviceClassID;
  AudioObjectID id = core_audio_internal::add_object(agg);
  EXPECT_GE(id, 100u);
  EXPECT_EQ(core_audio_internal::objects_of_class(kAudioAggregateDeviceClassID), std::vector<AudioObjectID>{id});
  UInt32 size = 0;
  auto devs = addr(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devs, 0, nullptr, &size), noErr);
  EXPECT_EQ(size, 3 * sizeof(AudioObjectID));
  EXPECT_TRUE(core_audio_internal::remove_object(id));
  UInt32 cls = 0;
  EXPECT_EQ(get(id, addr(kAudioObjectPropertyClass), cls), kAudioHardwareBadObjectError);
}

TEST_F(CoreAudio, HostTimeFollowsTheTimebase) {
  set_timebase_for_testing(125, 3);  // 24 MHz ticks
  EXPECT_DOUBLE_EQ(AudioGetHostClockFrequency(), 24e6);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t mono = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
  std::uint64_t host_ns = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
  EXPECT_LT(host_ns > mono ? host_ns - mono : mono - host_ns, 50'000'000u);
  EXPECT_EQ(AudioConvertHostTimeToNanos(3), 125u);
  EXPECT_EQ(AudioConvertNanosToHostTime(125), 3u);
}
