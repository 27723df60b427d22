#pragma once
// SystemRecorderLib: captures what every process plays, through a process tap
// on a private aggregate device, and hands each captured block of raw bytes to
// one registered callback. A flat interface with plain arguments; at most one
// capture object exists in the process. Its callers serialise their calls.
#include <cstdint>

#include "record/system_tap/audio_recording_permission.hpp"

extern "C" {

// One captured block, valid only during the callback.
struct CTapEvent {
  const std::uint8_t* data;
  std::uint32_t dataLength;  // bytes
  std::uint64_t index;       // event number since the last start, from 0
  std::uint64_t time;        // capture time of the block, host clock, nanoseconds
};

struct CAudioStreamDescription {
  double sampleRate;
  std::uint32_t formatID;
  std::uint32_t formatFlags;
  std::uint32_t bytesPerPacket;
  std::uint32_t framesPerPacket;
  std::uint32_t bytesPerFrame;
  std::uint32_t channelsPerFrame;
  std::uint32_t bitsPerChannel;
};

typedef void (*CTapEventCallback)(const CTapEvent* event, void* context);

bool recorder_init();
void recorder_set_callback(CTapEventCallback callback, void* context);
bool recorder_start();
bool recorder_get_aggregate_device_description(CAudioStreamDescription* out);
bool recorder_get_tap_description(CAudioStreamDescription* out);
void recorder_stop();
bool recorder_is_recording();
// A copy of the last error text for the caller to free(), or null.
char* recorder_get_error();
// Stops the capture, releases the capture object and forgets the callback,
// its context and the last error. Once it returns no delivery is running or
// will start, so the context may be released.
void recorder_cleanup();

}  // extern "C"

namespace tarvex::system_tap {

// Forgets the callback and its context, and removes the capture object's
// hook, without the line recorder_set_callback writes. For a caller whose
// start failed: it releases its context while the capture object stays for
// the next attempt.
void forget_callback();

}  // namespace tarvex::system_tap
