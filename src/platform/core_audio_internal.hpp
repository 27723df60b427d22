#pragma once
// The Core Audio stand-in's object model, for the other parts of the stand-in
// (simulated audio devices, process taps, aggregate devices) and for tests.
// The program above the stand-in uses core_audio.hpp only.
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_io/format.hpp"
#include "platform/core_audio.hpp"

namespace tarvex::platform::core_audio_internal {

// Text values are handed out as CFStringRef, property lists as CFDictionaryRef.
using PropertyValue = std::variant<UInt32, Float64, std::string, AudioStreamBasicDescription, std::vector<UInt32>,
                                   std::vector<AudioValueRange>, CFPropertyList>;

struct PropertyKey {
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
  AudioObjectPropertyElement element = kAudioObjectPropertyElementMain;
  auto operator<=>(const PropertyKey&) const = default;
};

class AudioObjectImpl {
 public:
  explicit AudioObjectImpl(AudioClassID cls) : class_id(cls) {}
  virtual ~AudioObjectImpl() = default;

  const AudioClassID class_id;
  AudioObjectID id = kAudioObjectUnknown;  // given when the object is added

  // Guarded by the model lock.
  std::map<PropertyKey, PropertyValue> properties;
  std::set<PropertyKey> settable;

  // A settable property is being set to `value` (its type already checked).
  // Runs with the model lock held; may store other values, and lists every
  // key whose value changed in `changed`. The default stores the value.
  virtual OSStatus on_set(const PropertyKey& key, const PropertyValue& value, std::vector<PropertyKey>& changed);
  // Values computed on every read (with the model lock held).
  virtual std::optional<PropertyValue> computed(const PropertyKey&) const { return std::nullopt; }
};

// The model lock. Hold it only briefly; listeners are never called under it.
std::unique_lock<std::mutex> lock_model();

// Adds an object to the model and returns its new id.
AudioObjectID add_object(std::shared_ptr<AudioObjectImpl> object);
// Removes an object; its listeners are dropped. False if there is none.
bool remove_object(AudioObjectID id);
std::shared_ptr<AudioObjectImpl> find_object(AudioObjectID id);
// With the model lock held (from lock_model()).
std::shared_ptr<AudioObjectImpl> find_object_locked(AudioObjectID id);
std::vector<AudioObjectID> objects_of_class(AudioClassID cls);

std::optional<PropertyValue> get_property(AudioObjectID id, PropertyKey key);
// Stores a value without the settable check, and tells the listeners when it changed.
void set_property(AudioObjectID id, PropertyKey key, PropertyValue value);
// Tells the listeners of `id` that these addresses changed (on the notification thread).
void notify_property_changed(AudioObjectID id, std::vector<AudioObjectPropertyAddress> addresses);

// The status the scene scripts for this call, object and selector, if any.
// Each firing counts against the fault's "count".
std::optional<OSStatus> fault_status(std::string_view call, AudioObjectID object, AudioObjectPropertySelector selector = 0);

// The label of the notification thread's queue.
constexpr std::string_view kNotificationQueueLabel = "com.apple.audio.notifications";

// The stream format a device side of the scene announces.
AudioStreamBasicDescription describe_format(double sample_rate, std::uint32_t channels, audio_io::SampleFormat format);

// Marks a device as running (or not) for one more (or one less) stream;
// updates kAudioDevicePropertyDeviceIsRunningSomewhere.
void device_stream_running(AudioObjectID device, bool running);

// This process's stream `key` (any number unique among its streams) runs
// or stops; its Core Audio process object's running flags follow.
void own_process_stream(std::uint64_t key, bool input, bool running);

// Number of listeners registered now (tests check that none are left behind).
std::size_t listener_count();

}  // namespace tarvex::platform::core_audio_internal
