#pragma once
// Core Audio stand-in (CoreAudio, AudioToolbox): the audio object model with
// the system object and the scene's devices, properties addressed by selector,
// scope and element, status codes, property listeners called on a notification
// thread, and the host-time clock (mach ticks and the timebase).
#include <cstdint>
#include <string>

#include "platform/core_foundation.hpp"
#include "platform/four_cc.hpp"

namespace tarvex::platform {

using OSStatus = std::int32_t;
using Boolean = bool;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using Float64 = double;

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// ---- status codes ----
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus noErr = 0;
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(four_cc("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(four_cc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(four_cc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(four_cc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(four_cc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_cc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(four_cc("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(four_cc("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(four_cc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(four_cc("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(four_cc("!hog"));

// ---- objects and classes ----
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioClassID kAudioObjectClassID = four_cc("aobj");
constexpr AudioClassID kAudioSystemObjectClassID = four_cc("asys");
constexpr AudioClassID kAudioDeviceClassID = four_cc("adev");
constexpr AudioClassID kAudioAggregateDeviceClassID = four_cc("aagg");
constexpr AudioClassID kAudioTapClassID = four_cc("tcls");
constexpr AudioClassID kAudioProcessClassID = four_cc("clnt");

// ---- scopes and elements ----
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_cc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_cc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_cc("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = four_cc("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = four_cc("****");

// ---- selectors ----
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = four_cc("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = four_cc("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = four_cc("ownd");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = four_cc("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = four_cc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = four_cc("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = four_cc("sOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTapList = four_cc("tps#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = four_cc("prs#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = four_cc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceNameCFString = four_cc("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = four_cc("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = four_cc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = four_cc("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = four_cc("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = four_cc("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = four_cc("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = four_cc("gone");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = four_cc("tfmt");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = four_cc("tuid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = four_cc("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = four_cc("pbid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = four_cc("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = four_cc("piro");

// ---- transport types ----
constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = four_cc("bltn");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = four_cc("grup");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = four_cc("virt");
constexpr UInt32 kAudioDeviceTransportTypeUSB = four_cc("usb ");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = four_cc("blue");
constexpr UInt32 kAudioDeviceTransportTypeAirPlay = four_cc("airp");
constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = four_cc("dprt");
constexpr UInt32 kAudioDeviceTransportTypeHDMI = four_cc("hdmi");

// ---- stream formats ----
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
  bool operator==(const AudioStreamBasicDescription&) const = default;
};
constexpr UInt32 kAudioFormatLinearPCM = four_cc("lpcm");
constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
constexpr UInt32 kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr UInt32 kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
  bool operator==(const AudioValueRange&) const = default;
};

// ---- time stamps and buffers (for I/O procedures) ----
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
// Variable length, as in C: mNumberBuffers entries follow from mBuffers[0].
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// ---- property access ----
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_is_settable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
// Strings are returned as CFStringRef and dictionaries as CFDictionaryRef,
// which the caller releases (CFRelease).
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 size, const void* data);

// Listeners are called on the notification thread with the changed addresses.
// After RemovePropertyListener returns (off that thread), the procedure is not
// running and will not be called again for that registration.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 number_addresses,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data);

// ---- host time (AudioToolbox's CoreAudioClock helpers) ----
UInt64 AudioGetCurrentHostTime();
Float64 AudioGetHostClockFrequency();
UInt64 AudioConvertHostTimeToNanos(UInt64 host_time);
UInt64 AudioConvertNanosToHostTime(UInt64 nanos);

}  // namespace tarvex::platform
