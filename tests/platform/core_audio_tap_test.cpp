#include "platform/core_audio_tap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "platform/core_audio_internal.hpp"
#include "platform/mach_time.hpp"
#include "platform/scene.hpp"
#include "platform/system_output.hpp"

using namespace tarvex;
using namespace tarvex::platform;
using namespace std::chrono_literals;
namespace cai = tarvex::platform::core_audio_internal;
namespace cat = tarvex::platform::core_audio_tap_internal;

namespace {

constexpr const char* kOutputUid = "BuiltInSpeakerDevice";

std::string scene(const std::string& system_output, const std::string& extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": 20}}, "devices": [
      {{"id": 80, "name": "Speakers", "uid": "{}", "nominal_sample_rate": 48000, "output": {{"channels": 2}}}}],
      "default_output": 80, "system_output": {}}} {}}})",
                     kOutputUid, system_output, extra);
}

AudioObjectID make_tap(bool mono = false, std::string* uuid = nullptr) {
  auto d = CATapDescription::initStereoGlobalTapButExcludeProcesses({});
  d->setMono(mono);
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(d.get(), &tap), noErr);
  if (uuid) *uuid = d->UUID().UUIDString();
  return tap;
}

CFPropertyList good_dictionary(const std::string& tap_uuid) {
  return CFPropertyList{{"name", "Tap-test"},
                        {"uid", NSUUID::UUID().UUIDString()},
                        {"master", kOutputUid},
                        {"private", true},
                        {"stacked", false},
                        {"tapautostart", true},
                        {"subdevices", CFPropertyList::array({CFPropertyList{{"uid", kOutputUid}}})},
                        {"taps", CFPropertyList::array({CFPropertyList{{"drift", true}, {"uid", tap_uuid}}})}};
}

OSStatus create_aggregate(const CFPropertyList& dict, AudioObjectID* out) {
  CFDictionaryRef ref = CFPropertyListCreate(dict);
  OSStatus st = AudioHardwareCreateAggregateDevice(ref, out);
  CFRelease(ref);
  return st;
}

AudioStreamBasicDescription format_of(AudioObjectID id, AudioObjectPropertySelector sel,
                                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress a{sel, scope, 0};
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &f), noErr);
  return f;
}

// One delivered cycle, copied out of the block.
struct Cycle {
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers;
  std::vector<UInt32> channels;
  std::uint64_t host_ticks = 0;
  std::string queue;
};

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Cycle> cycles;

  AudioDeviceIOBlock block() {
    return [this](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* t, AudioBufferList*,
                  const AudioTimeStamp*) {
      Cycle c;
      for (UInt32 i = 0; i < in->mNumberBuffers; ++i) {
        const AudioBuffer& b = in->mBuffers[i];
        c.channels.push_back(b.mNumberChannels);
        if (b.mData) {
          auto* p = static_cast<const std::uint8_t*>(b.mData);
          c.buffers.emplace_back(std::vector<std::uint8_t>(p, p + b.mDataByteSize));
        } else {
          c.buffers.emplace_back(std::nullopt);
        }
      }
      c.host_ticks = t->mHostTime;
      c.queue = dispatch_current_queue_label();
      std::lock_guard lk(mu);
      cycles.push_back(std::move(c));
      cv.notify_all();
    };
  }
  std::vector<Cycle> wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return cycles.size() >= n; })) << "only " << cycles.size() << " cycles";
    return cycles;
  }
};

// A tap on an aggregate device with a running I/O procedure.
struct Running {
  AudioObjectID tap = 0, device = 0;
  AudioDeviceIOProcID proc = nullptr;
  dispatch_queue_t queue = dispatch_queue_create("TapTest");
  Collector collector;

  explicit Running(bool mono = false) {
    std::string uuid;
    tap = make_tap(mono, &uuid);
    EXPECT_EQ(create_aggregate(good_dictionary(uuid), &device), noErr);
    EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, queue, collector.block()), noErr);
    EXPECT_EQ(AudioDeviceStart(device, proc), noErr);
  }
  ~Running() {
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    dispatch_sync(queue, [] {});
    AudioHardwareDestroyProcessTap(tap);
    AudioHardwareDestroyAggregateDevice(device);
  }
};

double sample_at(const std::vector<std::uint8_t>& bytes, std::size_t i, audio_io::SampleFormat f) {
  const std::uint8_t* p = bytes.data() + i * packed_sample_size(f);
  switch (f) {
    case audio_io::SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case audio_io::SampleFormat::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case audio_io::SampleFormat::I16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case audio_io::SampleFormat::I24: {
      std::int32_t v = static_cast<std::int32_t>((p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
      return v / 8388608.0;
    }
    default: ADD_FAILURE() << "format not decoded by the test"; return 0;
  }
}

class CoreAudioTap : public ::testing::Test {
 protected:
  void SetUp() override { set_timebase_for_testing(1, 1); }
  void TearDown() override {
    set_timebase_for_testing(1, 1);
    EXPECT_EQ(cat::io_proc_count(), 0u);
    EXPECT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
    EXPECT_TRUE(cai::objects_of_class(kAudioAggregateDeviceClassID).empty());
  }
};

}  // namespace

TEST_F(CoreAudioTap, AggregateDescriptionIsCheckedAsTheRealCallIs) {
  use_scene_for_testing(scene("{}"));
  std::string uuid;
  AudioObjectID tap = make_tap(false, &uuid);
  struct Case {
    const char* name;
    std::function<void(CFPropertyList&)> change;
    OSStatus status;
  };
  const Case cases[] = {
      {"the dictionary as the module builds it", [](CFPropertyList&) {}, noErr},
      {"a flag given as a number", [](CFPropertyList& d) { d["private"] = 1; }, noErr},
      {"no main sub-device named", [](CFPropertyList& d) { d.erase("master"); }, noErr},
      {"an unknown key", [](CFPropertyList& d) { d["colour"] = "red"; }, kAudioHardwareUnknownPropertyError},
      {"no uid", [](CFPropertyList& d) { d.erase("uid"); }, kAudioHardwareIllegalOperationError},
      {"an empty uid", [](CFPropertyList& d) { d["uid"] = ""; }, kAudioHardwareIllegalOperationError},
      {"a uid that a device already has", [](CFPropertyList& d) { d["uid"] = kOutputUid; }, kAudioHardwareIllegalOperationError},
      {"a name that is not a text", [](CFPropertyList& d) { d["name"] = 7; }, kAudioHardwareIllegalOperationError},
      {"private as a text", [](CFPropertyList& d) { d["private"] = "yes"; }, kAudioHardwareIllegalOperationError},
      {"tapautostart as a list", [](CFPropertyList& d) { d["tapautostart"] = CFPropertyList::array(); }, kAudioHardwareIllegalOperationError},
      {"the main sub-device is not a sub-device", [](CFPropertyList& d) { d["master"] = "Elsewhere"; }, kAudioHardwareIllegalOperationError},
      {"sub-devices not a list", [](CFPropertyList& d) { d["subdevices"] = CFPropertyList{{"uid", kOutputUid}}; }, kAudioHardwareIllegalOperationError},
      {"a sub-device UID that names no device",
       [](CFPropertyList& d) {
         d["subdevices"][0]["uid"] = "NoSuchDevice";
         d.erase("master");
       },
       kAudioHardwareBadDeviceError},
      {"a sub-device entry with an unknown key", [](CFPropertyList& d) { d["subdevices"][0]["volume"] = 1; }, kAudioHardwareUnknownPropertyError},
      {"a tap UID that names no tap", [](CFPropertyList& d) { d["taps"][0]["uid"] = NSUUID::UUID().UUIDString(); }, kAudioHardwareBadObjectError},
      {"a tap entry with an unknown key", [](CFPropertyList& d) { d["taps"][0]["mono"] = true; }, kAudioHardwareUnknownPropertyError},
      {"tap drift as a text", [](CFPropertyList& d) { d["taps"][0]["drift"] = "on"; }, kAudioHardwareIllegalOperationError},
      {"tap uid missing", [](CFPropertyList& d) { d["taps"][0].erase("uid"); }, kAudioHardwareIllegalOperationError},
      {"not a dictionary", [](CFPropertyList& d) { d = CFPropertyList::array(); }, kAudioHardwareIllegalOperationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFPropertyList d = good_dictionary(uuid);
    c.change(d);
    AudioObjectID device = 0;
    EXPECT_EQ(create_aggregate(d, &device), c.status);
    if (c.status == noErr) {
      EXPECT_NE(device, 0u);
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
    }
    EXPECT_TRUE(cai::objects_of_class(kAudioAggregateDeviceClassID).empty());
  }
  AudioObjectID device = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(nullptr, &device), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(tap), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
}

TEST_F(CoreAudioTap, TapDescriptionsAreChecked) {
  use_scene_for_testing(scene("{}"));
  auto d = CATapDescription::initStereoGlobalTapButExcludeProcesses({});
  AudioObjectID a = 0, b = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(d.get(), &a), noErr);
  // The same UUID twice.
  EXPECT_EQ(AudioHardwareCreateProcessTap(d.get(), &b), kAudioHardwareIllegalOperationError);
  auto excluding = CATapDescription::initStereoGlobalTapButExcludeProcesses({4242});
  EXPECT_EQ(AudioHardwareCreateProcessTap(excluding.get(), &b), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioHardwareCreateProcessTap(nullptr, &b), kAudioHardwareIllegalOperationError);

  AudioObjectPropertyAddress uid{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  ASSERT_EQ(AudioObjectGetPropertyData(a, &uid, 0, nullptr, &size, &s), noErr);
  EXPECT_EQ(CFStringGetText(s), d->UUID().UUIDString());
  CFRelease(s);
  EXPECT_EQ(cai::objects_of_class(kAudioTapClassID), std::vector<AudioObjectID>{a});
  EXPECT_EQ(AudioHardwareDestroyProcessTap(a), noErr);
}

TEST_F(CoreAudioTap, ReportedFormatsFollowTheSystemOutputAndItsOverrides) {
  use_scene_for_testing(scene(R"({"sample_rate": 44100, "sample_format": "i16", "interleaved": false,
      "aggregate_format": {"sample_rate": 48000, "format_flags": 9, "bits_per_channel": 32}})"));
  std::string uuid;
  AudioObjectID tap = make_tap(false, &uuid);
  auto t = format_of(tap, kAudioTapPropertyFormat);
  EXPECT_EQ(t.mSampleRate, 44100);
  EXPECT_EQ(t.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(t.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(t.mBitsPerChannel, 16u);
  EXPECT_EQ(t.mChannelsPerFrame, 2u);
  EXPECT_EQ(t.mBytesPerFrame, 2u);  // one channel's buffer
  EXPECT_EQ(t.mBytesPerPacket, 2u);

  AudioObjectID device = 0;
  ASSERT_EQ(create_aggregate(good_dictionary(uuid), &device), noErr);
  auto out = format_of(device, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
  EXPECT_EQ(out.mSampleRate, 48000);
  EXPECT_EQ(out.mFormatFlags, 9u);
  EXPECT_EQ(out.mBitsPerChannel, 32u);
  EXPECT_EQ(out.mChannelsPerFrame, 2u);  // fields not overridden keep the true value
  UInt32 transport = 0, size = sizeof transport;
  AudioObjectPropertyAddress tr{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(AudioObjectGetPropertyData(device, &tr, 0, nullptr, &size, &transport), noErr);
  EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);

  AudioObjectID mono = make_tap(true);
  EXPECT_EQ(format_of(mono, kAudioTapPropertyFormat).mChannelsPerFrame, 1u);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(mono), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
}

TEST_F(CoreAudioTap, EachSampleFormatIsDeliveredInItsLayout) {
  struct Case {
    const char* format;
    audio_io::SampleFormat sf;
    bool interleaved;
    double tolerance;
  };
  const Case cases[] = {
      {"f32", audio_io::SampleFormat::F32, true, 1e-6},
      {"i16", audio_io::SampleFormat::I16, false, 1.0 / 16384},
      {"i24", audio_io::SampleFormat::I24, true, 1.0 / 4194304},
      {"f64", audio_io::SampleFormat::F64, false, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.interleaved ? "interleaved" : "non-interleaved"));
    use_scene_for_testing(scene(fmt::format(
        R"({{"sample_rate": 48000, "sample_format": "{}", "interleaved": {}, "buffer_frames": 480,
            "source": {{"kind": "tone", "channels": [{{"kind": "tone", "frequency": 1000, "amplitude": 0.5}},
                                                 {{"kind": "tone", "frequency": 250, "amplitude": 0.25}}]}}}})",
        c.format, c.interleaved)));
    std::vector<Cycle> cycles;
    {
      Running r;
      cycles = r.collector.wait_for(2);
    }
    const std::uint32_t size = packed_sample_size(c.sf);
    for (std::size_t k = 0; k < 2; ++k) {
      const Cycle& cy = cycles[k];
      EXPECT_EQ(cy.queue, "TapTest");
      ASSERT_EQ(cy.buffers.size(), c.interleaved ? 1u : 2u);
      for (std::size_t b = 0; b < cy.buffers.size(); ++b) {
        ASSERT_TRUE(cy.buffers[b]);
        EXPECT_EQ(cy.channels[b], c.interleaved ? 2u : 1u);
        EXPECT_EQ(cy.buffers[b]->size(), 480u * size * (c.interleaved ? 2 : 1));
      }
      for (std::size_t f = 0; f < 480; f += 37) {
        const double n = static_cast<double>(k * 480 + f);
        const double left = 0.5 * std::sin(2 * std::numbers::pi * 1000 * n / 48000);
        const double right = 0.25 * std::sin(2 * std::numbers::pi * 250 * n / 48000);
        double got_l = c.interleaved ? sample_at(*cy.buffers[0], 2 * f, c.sf) : sample_at(*cy.buffers[0], f, c.sf);
        double got_r = c.interleaved ? sample_at(*cy.buffers[0], 2 * f + 1, c.sf) : sample_at(*cy.buffers[1], f, c.sf);
        EXPECT_NEAR(got_l, left, c.tolerance) << "frame " << n;
        EXPECT_NEAR(got_r, right, c.tolerance) << "frame " << n;
      }
    }
  }
}

TEST_F(CoreAudioTap, TimestampsNullBuffersGapsAndDrift) {
  set_timebase_for_testing(125, 3);
  use_scene_for_testing(scene(R"({"sample_rate": 48000, "interleaved": false, "buffer_frames": 480,
      "rate_error": 0.02,
      "null_buffers": [{"cycle": 2, "buffers": [1]}, {"cycle": 4}],
      "gaps": [{"after_cycles": 6, "ms": 40}]})"));
  std::vector<Cycle> cycles;
  {
    Running r;
    cycles = r.collector.wait_for(8);
  }
  auto ns = [&](std::size_t i) { return AudioConvertHostTimeToNanos(cycles[i].host_ticks); };
  const double period = 480.0 / (48000 * 1.02) * 1e9;
  for (std::size_t i = 1; i < 8; ++i) {
    SCOPED_TRACE(i);
    double expected = period + (i == 6 ? 40e6 : 0.0);
    // Host ticks of 41.7 ns each round the times.
    EXPECT_NEAR(static_cast<double>(ns(i) - ns(i - 1)), expected, 100);
  }
  EXPECT_TRUE(cycles[2].buffers[0].has_value());
  EXPECT_FALSE(cycles[2].buffers[1].has_value());
  EXPECT_FALSE(cycles[4].buffers[0].has_value());
  EXPECT_FALSE(cycles[4].buffers[1].has_value());
  for (std::size_t i : {0u, 1u, 3u, 5u}) EXPECT_TRUE(cycles[i].buffers[1].has_value()) << i;
}

TEST_F(CoreAudioTap, FormatChangeMovesTheDeviceTheTapAndTheDelivery) {
  use_scene_for_testing(scene(R"({"buffer_frames": 480,
      "format_changes": [{"after_cycles": 5, "sample_rate": 44100, "sample_format": "i16", "channels": 1}]})"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AudioObjectPropertySelector> heard;
  AudioObjectPropertyAddress sfmt{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0};
  struct Ctx {
    std::mutex* mu;
    std::condition_variable* cv;
    std::vector<AudioObjectPropertySelector>* heard;
  } ctx{&mu, &cv, &heard};
  auto proc = [](AudioObjectID, UInt32 n, const AudioObjectPropertyAddress* a, void* c) -> OSStatus {
    auto* x = static_cast<Ctx*>(c);
    std::lock_guard lk(*x->mu);
    for (UInt32 i = 0; i < n; ++i) x->heard->push_back(a[i].mSelector);
    x->cv->notify_all();
    return noErr;
  };
  ASSERT_EQ(AudioObjectAddPropertyListener(80, &sfmt, proc, &ctx), noErr);
  std::vector<Cycle> cycles;
  AudioStreamBasicDescription tap_after{};
  {
    Running r;
    cycles = r.collector.wait_for(8);
    tap_after = format_of(r.tap, kAudioTapPropertyFormat);
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return !heard.empty(); }));
  }
  EXPECT_EQ(AudioObjectRemovePropertyListener(80, &sfmt, proc, &ctx), noErr);
  auto device = format_of(80, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
  EXPECT_EQ(device.mSampleRate, 44100);
  EXPECT_EQ(device.mBitsPerChannel, 16u);
  EXPECT_EQ(device.mChannelsPerFrame, 2u);  // the speakers keep their channels
  EXPECT_EQ(tap_after.mSampleRate, 44100);
  EXPECT_EQ(tap_after.mChannelsPerFrame, 1u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(cycles[i].buffers[0]->size(), 480u * 2 * 4) << i;
  for (std::size_t i = 6; i < 8; ++i) EXPECT_EQ(cycles[i].buffers[0]->size(), 480u * 1 * 2) << i;
}

TEST_F(CoreAudioTap, WithoutPermissionTheTapHearsSilence) {
  use_scene_for_testing(scene(R"({"source": {"kind": "tone", "amplitude": 0.5}})",
                              R"(, "permissions": {"system_audio": "denied"})"));
  Running r;
  auto cycles = r.collector.wait_for(3);
  for (const auto& c : cycles)
    for (std::uint8_t b : *c.buffers[0]) ASSERT_EQ(b, 0);
}

TEST_F(CoreAudioTap, StopEndsDeliveryAndDestroyingTheDeviceStopsItsProcedures) {
  use_scene_for_testing(scene("{}"));
  std::string uuid;
  AudioObjectID tap = make_tap(false, &uuid);
  AudioObjectID device = 0;
  ASSERT_EQ(create_aggregate(good_dictionary(uuid), &device), noErr);
  auto q = dispatch_queue_create("TapTest");
  Collector col;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, q, col.block()), noErr);
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, 80, q, col.block()), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(AudioDeviceStart(device, reinterpret_cast<AudioDeviceIOProcID>(0x7777)), kAudioHardwareBadObjectError);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  EXPECT_EQ(AudioDeviceStart(device, proc), noErr);  // already running
  col.wait_for(3);
  EXPECT_EQ(cat::running_io_proc_count(), 1u);
  ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
  EXPECT_EQ(cat::running_io_proc_count(), 0u);
  dispatch_sync(q, [] {});
  const std::size_t after_stop = col.wait_for(0).size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(col.wait_for(0).size(), after_stop);

  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  col.wait_for(after_stop + 2);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
  EXPECT_EQ(cat::io_proc_count(), 0u);
  EXPECT_EQ(AudioDeviceStop(device, proc), kAudioHardwareBadObjectError);
  dispatch_sync(q, [] {});
}

TEST_F(CoreAudioTap, SceneFaultsFailTheTapCalls) {
  use_scene_for_testing(scene("{}", R"(, "core_audio": {"faults": [
      {"call": "AudioHardwareCreateProcessTap", "status": "what", "count": 1},
      {"call": "AudioDeviceStart", "status": "!dev", "count": 1},
      {"call": "AudioHardwareCreateAggregateDevice", "status": "nope", "after": 1, "count": 1}]})"));
  auto d = CATapDescription::initStereoGlobalTapButExcludeProcesses({});
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(d.get(), &tap), kAudioHardwareUnspecifiedError);
  ASSERT_EQ(AudioHardwareCreateProcessTap(d.get(), &tap), noErr);
  AudioObjectID device = 0, second = 0;
  ASSERT_EQ(create_aggregate(good_dictionary(d->UUID().UUIDString()), &device), noErr);
  // "after": 1 let the first creation through.
  EXPECT_EQ(create_aggregate(good_dictionary(d->UUID().UUIDString()), &second), kAudioHardwareIllegalOperationError);
  ASSERT_EQ(create_aggregate(good_dictionary(d->UUID().UUIDString()), &second), noErr);
  auto q = dispatch_queue_create("TapTest");
  Collector col;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, q, col.block()), noErr);
  EXPECT_EQ(AudioDeviceStart(device, proc), kAudioHardwareBadDeviceError);
  EXPECT_EQ(cat::running_io_proc_count(), 0u);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(second), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

TEST(SystemOutputScene, BadValuesAreNamed) {
  struct Case {
    const char* system_output;
    const char* error;
  };
  const Case cases[] = {
      {R"({"colour": 1})", "audio.system_output: unknown key \"colour\""},
      {R"({"sample_format": "f16"})", "audio.system_output.sample_format: unknown sample format"},
      {R"({"channels": 0})", "audio.system_output.channels: must be at least 1"},
      {R"({"sample_rate": -1})", "audio.system_output.sample_rate: must be a positive number"},
      {R"({"interleaved": "no"})", "audio.system_output.interleaved: expected true or false"},
      {R"({"buffer_frames": 0})", "audio.system_output.buffer_frames: must be at least 1"},
      {R"({"null_buffers": [{"buffers": [0]}]})", "audio.system_output.null_buffers[0]: needs a cycle"},
      {R"({"gaps": [{"after_cycles": 3}]})", "audio.system_output.gaps[0]: needs after_cycles and ms"},
      {R"({"format_changes": [{"after_cycles": 3, "channels": -2}]})",
       "audio.system_output.format_changes[0].channels: expected a non-negative integer"},
      {R"({"tap_format": {"channels": 2}})", "audio.system_output.tap_format: unknown key \"channels\""},
      {R"({"source": {"kind": "wav"}})", "audio.system_output.source: a wav signal needs a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system_output);
    auto s = load_scene_from_json(fmt::format(R"({{"version": 1, "audio": {{"system_output": {}}}}})", c.system_output));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string("Invalid scene: ") + c.error);
  }
}
