#include "record/system_tap/core_audio_text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/core_foundation.hpp"
#include "platform/four_cc.hpp"

namespace tarvex::system_tap {

using namespace tarvex::platform;

std::string CoreAudioError::text() const {
  switch (kind) {
    case Kind::PropertyDataSizeError: return fmt::format("Error reading data size for {}: {}", selector, status);
    case Kind::PropertyReadError: return fmt::format("Error reading data for {}: {}", selector, status);
    case Kind::InvalidProcessID: return fmt::format("Invalid process identifier: {}", status);
    case Kind::InvalidObjectID: return "Invalid audio object ID";
    case Kind::RequiresSystemObject: return "Operation only supported for the system object";
  }
  return {};
}

std::string address_text(const AudioObjectPropertyAddress& a) {
  std::string element = a.mElement == kAudioObjectPropertyElementMain ? "main" : four_cc_text(a.mElement);
  return four_cc_text(a.mSelector) + "/" + four_cc_text(a.mScope) + "/" + element;
}

std::string format_text(const AudioStreamBasicDescription& f) {
  std::string rate = fmt::format("{}", f.mSampleRate);
  if (rate.find_first_of(".eEn") == std::string::npos) rate += ".0";
  return fmt::format(
      "AudioStreamBasicDescription(\n  sampleRate: {},\n  formatFlags: 0x{:X},\n  bytesPerPacket: {},\n"
      "  framesPerPacket: {},\n  bytesPerFrame: {},\n  channelsPerFrame: {},\n  bitsPerChannel: {}\n)",
      rate, f.mFormatFlags, f.mBytesPerPacket, f.mFramesPerPacket, f.mBytesPerFrame, f.mChannelsPerFrame,
      f.mBitsPerChannel);
}

namespace {

template <class T>
CoreAudioResult<T> read_fixed(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              const std::string& selector) {
  const std::string name = selector.empty() ? address_text(address) : selector;
  UInt32 size = 0;
  OSStatus st = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (st != noErr) return std::unexpected(CoreAudioError{CoreAudioError::Kind::PropertyDataSizeError, name, st});
  T value{};
  // A size other than the value's is read into a buffer of that size, as the
  // real reads do, and the value taken from its start.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(size, sizeof(T)));
  UInt32 io = static_cast<UInt32>(buffer.size());
  st = AudioObjectGetPropertyData(object, &address, 0, nullptr, &io, buffer.data());
  if (st != noErr) return std::unexpected(CoreAudioError{CoreAudioError::Kind::PropertyReadError, name, st});
  std::memcpy(&value, buffer.data(), sizeof(T));
  return value;
}

}  // namespace

CoreAudioResult<AudioObjectID> read_object_id(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return read_fixed<AudioObjectID>(object, address, {});
}

CoreAudioResult<AudioStreamBasicDescription> read_stream_format(AudioObjectID object,
                                                                const AudioObjectPropertyAddress& address,
                                                                const std::string& selector) {
  return read_fixed<AudioStreamBasicDescription>(object, address, selector);
}

CoreAudioResult<std::string> read_string(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  auto ref = read_fixed<CFStringRef>(object, address, {});
  if (!ref) return std::unexpected(ref.error());
  std::string text = CFStringGetText(*ref);
  CFRelease(*ref);
  return text;
}

}  // namespace tarvex::system_tap
