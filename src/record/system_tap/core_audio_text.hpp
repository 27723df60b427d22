#pragma once
// The capture module's texts for Core Audio values, its property-read error,
// and typed property readers that raise it.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/core_audio.hpp"

namespace tarvex::system_tap {

struct CoreAudioError {
  enum class Kind { PropertyDataSizeError, PropertyReadError, InvalidProcessID, InvalidObjectID, RequiresSystemObject };
  Kind kind;
  std::string selector;        // the property address text, or "StreamFormat"
  std::int32_t status = 0;     // the Core Audio status (the process id for InvalidProcessID)
  std::string text() const;
};

template <class T>
using CoreAudioResult = std::expected<T, CoreAudioError>;

// "sfmt/outp/main": selector, scope, then "main" or the element as a code.
std::string address_text(const platform::AudioObjectPropertyAddress& address);
// "AudioStreamBasicDescription(\n  sampleRate: 48000.0,\n ...\n)".
std::string format_text(const platform::AudioStreamBasicDescription& format);

// Reads a fixed-size value: first its data size, then the data. Failures
// carry `selector`, or the address text when it is empty.
CoreAudioResult<platform::AudioObjectID> read_object_id(platform::AudioObjectID object,
                                                        const platform::AudioObjectPropertyAddress& address);
CoreAudioResult<platform::AudioStreamBasicDescription> read_stream_format(
    platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address, const std::string& selector = {});
CoreAudioResult<std::string> read_string(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address);

}  // namespace tarvex::system_tap
