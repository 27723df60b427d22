#pragma once
// Core Audio stand-in, second part: process taps (CATapDescription,
// AudioHardwareCreateProcessTap), aggregate devices built from a description
// dictionary, and I/O procedures with blocks that run on a dispatch queue.
//
// A running aggregate device that holds a tap delivers the scene's system
// output (platform/system_output.hpp) in the tap's format, one input buffer
// list per I/O cycle, with host timestamps on the tap's own sample clock.
// Calls are checked as the real ones are: a dictionary with an unknown key, a
// value of the wrong type or a UID that names nothing fails with a status.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.hpp"
#include "platform/core_foundation.hpp"
#include "platform/dispatch.hpp"
#include "platform/foundation.hpp"

namespace tarvex::platform {

// ---- tap descriptions ----

enum CATapMuteBehavior : int { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

class CATapDescription {
 public:
  // A stereo mix of every process except those listed (process object ids).
  static std::shared_ptr<CATapDescription> initStereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);
  // A stereo mix of the processes listed.
  static std::shared_ptr<CATapDescription> initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes);

  NSUUID UUID() const { return uuid_; }
  void setUUID(NSUUID uuid) { uuid_ = uuid; }
  CATapMuteBehavior muteBehavior() const { return mute_; }
  void setMuteBehavior(CATapMuteBehavior mute) { mute_ = mute; }
  bool isMono() const { return mono_; }
  void setMono(bool mono) { mono_ = mono; }
  bool isExclusive() const { return exclusive_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  std::string name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  bool isPrivate() const { return private_; }
  void setPrivate(bool p) { private_ = p; }

 private:
  NSUUID uuid_ = NSUUID::UUID();
  CATapMuteBehavior mute_ = CATapUnmuted;
  bool mono_ = false;
  bool exclusive_ = false;
  std::vector<AudioObjectID> processes_;
  std::string name_;
  bool private_ = false;
};

// The tap's object gets kAudioTapPropertyUID (the description's UUID text)
// and kAudioTapPropertyFormat.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// ---- aggregate devices ----

inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceClockDeviceKey = "clock";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubDeviceUIDKey = "uid";
inline constexpr const char* kAudioSubDeviceDriftCompensationKey = "drift";
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

// Fails with kAudioHardwareIllegalOperationError for a value of the wrong
// type, a missing or duplicate "uid" or a main sub-device that is not in the
// sub-device list; kAudioHardwareUnknownPropertyError for an unknown key;
// kAudioHardwareBadDeviceError for a sub-device UID that names no device;
// kAudioHardwareBadObjectError for a tap UID that names no tap.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* out_device);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// ---- I/O procedures ----

struct AudioDeviceIOProcOpaque;
using AudioDeviceIOProcID = AudioDeviceIOProcOpaque*;

// Called once per I/O cycle: the current host time, the captured input (the
// tap's buffers), its time stamp (host time of its first frame), the output
// buffers to fill and their time stamp.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* input_data,
                                              const AudioTimeStamp* input_time, AudioBufferList* output_data,
                                              const AudioTimeStamp* output_time)>;

// `queue` runs the block; without a queue it runs on the device's I/O thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* out_proc, AudioObjectID device,
                                            dispatch_queue_t queue, AudioDeviceIOBlock block);
// Stops the procedure first when it runs.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc);
// Once it returns no further cycle is handed to the queue; cycles already
// handed over still run there.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc);

// ---- for tests ----

namespace core_audio_tap_internal {
// I/O procedures created and not yet destroyed, and how many of them run.
std::size_t io_proc_count();
std::size_t running_io_proc_count();
// Cycles delivered machine-wide since the scene became active.
std::uint64_t delivered_cycles();
}  // namespace core_audio_tap_internal

}  // namespace tarvex::platform
