#include "platform/core_audio.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "platform/core_audio_internal.hpp"
#include "platform/dispatch.hpp"
#include "platform/mach_time.hpp"
#include "platform/scene.hpp"
#include "thread.hpp"

namespace tarvex::platform {
namespace cai = core_audio_internal;
using cai::AudioObjectImpl;
using cai::PropertyKey;
using cai::PropertyValue;

namespace {

struct ListenerEntry {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client;
  bool removed = false;
};

struct FaultState {
  CoreAudioFault fault;
  std::uint32_t fired = 0;
  std::uint32_t passed = 0;  // matches let through before firing (the fault's "after")
};

struct Model {
  std::uint64_t generation = 0;
  std::map<AudioObjectID, std::shared_ptr<AudioObjectImpl>> objects;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
  std::vector<FaultState> faults;
  AudioObjectID next_id = 100;
  std::map<AudioObjectID, int> running_streams;
  // This process's running input and output streams, by stream key.
  std::set<std::uint64_t> own_inputs, own_outputs;
};

// Never destroyed: threads that outlive main (the meeting monitor, detached
// audio threads) still query the objects while the process exits.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
Model& g_model = *new Model;
const ListenerEntry* g_in_flight = nullptr;

const dispatch_queue_t& notification_queue() {
  static const dispatch_queue_t q = dispatch_queue_create(std::string(cai::kNotificationQueueLabel));
  return q;
}

bool on_notification_thread() { return dispatch_current_queue_label() == cai::kNotificationQueueLabel; }

class SystemObject final : public AudioObjectImpl {
 public:
  SystemObject() : AudioObjectImpl(kAudioSystemObjectClassID) {}
  OSStatus on_set(const PropertyKey& key, const PropertyValue& value, std::vector<PropertyKey>& changed) override {
    if (key.selector == kAudioHardwarePropertyDefaultInputDevice ||
        key.selector == kAudioHardwarePropertyDefaultOutputDevice ||
        key.selector == kAudioHardwarePropertyDefaultSystemOutputDevice) {
      UInt32 dev = std::get<UInt32>(value);
      auto it = g_model.objects.find(dev);
      if (it == g_model.objects.end() || (it->second->class_id != kAudioDeviceClassID &&
                                          it->second->class_id != kAudioAggregateDeviceClassID))
        return kAudioHardwareBadDeviceError;
    }
    return AudioObjectImpl::on_set(key, value, changed);
  }
  std::optional<PropertyValue> computed(const PropertyKey& key) const override {
    auto list = [&](std::initializer_list<AudioClassID> classes) {
      std::vector<UInt32> ids;
      for (const auto& [id, o] : g_model.objects)
        if (std::find(classes.begin(), classes.end(), o->class_id) != classes.end()) ids.push_back(id);
      return ids;
    };
    if (key.selector == kAudioHardwarePropertyDevices) return list({kAudioDeviceClassID, kAudioAggregateDeviceClassID});
    if (key.selector == kAudioHardwarePropertyTapList) return list({kAudioTapClassID});
    if (key.selector == kAudioHardwarePropertyProcessObjectList) return list({kAudioProcessClassID});
    if (key.selector == kAudioObjectPropertyOwnedObjects) {
      std::vector<UInt32> ids;
      for (const auto& [id, o] : g_model.objects)
        if (id != kAudioObjectSystemObject) ids.push_back(id);
      return ids;
    }
    return std::nullopt;
  }
};

class SceneDeviceObject final : public AudioObjectImpl {
 public:
  explicit SceneDeviceObject(const SceneDevice& d) : AudioObjectImpl(kAudioDeviceClassID), device(d) {}
  SceneDevice device;

  OSStatus on_set(const PropertyKey& key, const PropertyValue& value, std::vector<PropertyKey>& changed) override {
    if (key.selector != kAudioDevicePropertyNominalSampleRate) return AudioObjectImpl::on_set(key, value, changed);
    double rate = std::get<Float64>(value);
    if (std::find(device.available_sample_rates.begin(), device.available_sample_rates.end(), rate) ==
        device.available_sample_rates.end())
      return kAudioDeviceUnsupportedFormatError;
    switch (device.rate_switch) {
      case SceneDevice::RateSwitch::Refuse: return kAudioHardwareIllegalOperationError;
      case SceneDevice::RateSwitch::Ignore: return noErr;  // accepted, never applied
      case SceneDevice::RateSwitch::Accept: break;
    }
    apply_rate(rate, changed);
    return noErr;
  }

  void apply_rate(double rate, std::vector<PropertyKey>& changed) {
    PropertyKey nsrt{kAudioDevicePropertyNominalSampleRate};
    if (std::get<Float64>(properties[nsrt]) != rate) {
      properties[nsrt] = rate;
      changed.push_back(nsrt);
    }
    for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
      auto it = properties.find(PropertyKey{kAudioDevicePropertyStreamFormat, scope});
      if (it == properties.end()) continue;
      auto& f = std::get<AudioStreamBasicDescription>(it->second);
      if (f.mSampleRate != rate) {
        f.mSampleRate = rate;
        changed.push_back(it->first);
      }
    }
  }
};

// A Core Audio process object. This process's object (`own`) reports its
// running flags from the streams the process runs.
class ProcessObject final : public AudioObjectImpl {
 public:
  ProcessObject(bool own_process, std::int32_t pid, std::size_t index)
      : AudioObjectImpl(kAudioProcessClassID), own(own_process), scene_pid(pid), scene_index(index) {}
  std::optional<PropertyValue> computed(const PropertyKey& key) const override {
    if (!own) return std::nullopt;
    if (key.selector == kAudioProcessPropertyIsRunningInput) return UInt32{g_model.own_inputs.empty() ? 0u : 1u};
    if (key.selector == kAudioProcessPropertyIsRunningOutput) return UInt32{g_model.own_outputs.empty() ? 0u : 1u};
    return std::nullopt;
  }
  const bool own;
  const std::int32_t scene_pid;
  const std::size_t scene_index;
};

constexpr AudioObjectID kFirstProcessObjectID = 2000;

std::shared_ptr<ProcessObject> build_process_object(bool own, std::int32_t pid, std::size_t index,
                                                    const SceneProcessAudio& a) {
  auto o = std::make_shared<ProcessObject>(own, pid, index);
  auto& p = o->properties;
  p[{kAudioObjectPropertyClass}] = kAudioProcessClassID;
  p[{kAudioProcessPropertyPID}] = static_cast<UInt32>(a.ppid);
  p[{kAudioProcessPropertyBundleID}] = a.pbid;
  p[{kAudioProcessPropertyIsRunningInput}] = a.piri;
  p[{kAudioProcessPropertyIsRunningOutput}] = a.piro;
  return o;
}

std::shared_ptr<AudioObjectImpl> build_device(const SceneDevice& d) {
  auto o = std::make_shared<SceneDeviceObject>(d);
  auto& p = o->properties;
  p[{kAudioObjectPropertyClass}] = kAudioDeviceClassID;
  p[{kAudioObjectPropertyName}] = d.name;
  p[{kAudioDevicePropertyDeviceUID}] = d.uid;
  p[{kAudioDevicePropertyTransportType}] = d.transport;
  p[{kAudioDevicePropertyNominalSampleRate}] = d.nominal_sample_rate;
  o->settable.insert({kAudioDevicePropertyNominalSampleRate});
  std::vector<AudioValueRange> rates;
  for (double r : d.available_sample_rates) rates.push_back({r, r});
  p[{kAudioDevicePropertyAvailableNominalSampleRates}] = rates;
  p[{kAudioDevicePropertyDeviceIsAlive}] = UInt32{1};
  p[{kAudioDevicePropertyDeviceIsRunningSomewhere}] = UInt32{0};
  if (d.input) {
    p[{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}] =
        cai::describe_format(d.nominal_sample_rate, d.input->default_channels, d.input->default_format);
    p[{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput}] = d.input->buffer_frames;
  }
  if (d.output) {
    p[{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput}] =
        cai::describe_format(d.nominal_sample_rate, d.output->default_channels, d.output->default_format);
    p[{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput}] = d.output->buffer_frames;
  }
  UInt32 fsiz = d.output ? d.output->buffer_frames : d.input ? d.input->buffer_frames : 512;
  p[{kAudioDevicePropertyBufferFrameSize}] = fsiz;
  return o;
}

void schedule_events(std::uint64_t generation, std::vector<SceneEvent> events);

// With g_mu held: rebuild the model when the active scene has changed.
void ensure_current(std::unique_lock<std::mutex>& lk, std::uint64_t gen) {
  (void)lk;
  if (g_model.generation == gen) return;
  auto scene = active_scene();
  Model m;
  m.generation = gen;
  auto sys = std::make_shared<SystemObject>();
  sys->id = kAudioObjectSystemObject;
  auto& p = sys->properties;
  p[{kAudioObjectPropertyClass}] = kAudioSystemObjectClassID;
  p[{kAudioObjectPropertyName}] = std::string("The Audio Hardware System");
  p[{kAudioHardwarePropertyDefaultInputDevice}] = scene->audio.default_input.value_or(kAudioObjectUnknown);
  p[{kAudioHardwarePropertyDefaultOutputDevice}] = scene->audio.default_output.value_or(kAudioObjectUnknown);
  p[{kAudioHardwarePropertyDefaultSystemOutputDevice}] =
      scene->audio.default_system_output.value_or(kAudioObjectUnknown);
  sys->settable = {{kAudioHardwarePropertyDefaultInputDevice},
                   {kAudioHardwarePropertyDefaultOutputDevice},
                   {kAudioHardwarePropertyDefaultSystemOutputDevice}};
  m.objects[kAudioObjectSystemObject] = sys;
  AudioObjectID max_id = 1;
  for (const auto& d : scene->audio.devices) {
    auto o = build_device(d);
    o->id = d.id;
    m.objects[d.id] = o;
    max_id = std::max(max_id, d.id);
  }
  m.next_id = std::max<AudioObjectID>(100, max_id + 1);
  // Process objects: this process first, then the scene's in their order.
  AudioObjectID process_id = std::max(kFirstProcessObjectID, max_id + 1);
  auto add_process = [&](std::shared_ptr<ProcessObject> o) {
    o->id = process_id++;
    m.objects[o->id] = std::move(o);
  };
  add_process(build_process_object(true, ::getpid(), 0, SceneProcessAudio{0, 0, ::getpid(), ""}));
  for (const auto& proc : scene->processes)
    for (std::size_t i = 0; i < proc.audio.size(); ++i) add_process(build_process_object(false, proc.pid, i, proc.audio[i]));
  for (const auto& f : scene->core_audio_faults) m.faults.push_back({f, 0});
  for (auto& l : g_model.listeners) l->removed = true;
  g_model = std::move(m);
  if (!scene->events.empty()) schedule_events(gen, scene->events);
}

std::unique_lock<std::mutex> lock_current() {
  std::uint64_t gen = scene_generation();
  std::unique_lock lk(g_mu);
  ensure_current(lk, gen);
  return lk;
}

std::optional<PropertyValue> lookup(const AudioObjectImpl& o, const AudioObjectPropertyAddress& a) {
  PropertyKey k{a.mSelector, a.mScope, a.mElement};
  if (auto c = o.computed(k)) return c;
  if (auto it = o.properties.find(k); it != o.properties.end()) return it->second;
  if (a.mScope != kAudioObjectPropertyScopeGlobal) {
    PropertyKey g{a.mSelector, kAudioObjectPropertyScopeGlobal, a.mElement};
    if (auto c = o.computed(g)) return c;
    if (auto it = o.properties.find(g); it != o.properties.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<PropertyKey> settable_key(const AudioObjectImpl& o, const AudioObjectPropertyAddress& a) {
  PropertyKey k{a.mSelector, a.mScope, a.mElement};
  if (o.settable.count(k)) return k;
  PropertyKey g{a.mSelector, kAudioObjectPropertyScopeGlobal, a.mElement};
  if (o.settable.count(g)) return g;
  return std::nullopt;
}

UInt32 value_size(const PropertyValue& v) {
  return std::visit(
      [](const auto& x) -> UInt32 {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, CFPropertyList>) return sizeof(void*);
        else if constexpr (std::is_same_v<X, std::vector<UInt32>> || std::is_same_v<X, std::vector<AudioValueRange>>)
          return static_cast<UInt32>(x.size() * sizeof(typename X::value_type));
        else return sizeof(X);
      },
      v);
}

OSStatus write_value(const PropertyValue& v, UInt32* io_size, void* out) {
  return std::visit(
      [&](const auto& x) -> OSStatus {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::vector<UInt32>> || std::is_same_v<X, std::vector<AudioValueRange>>) {
          size_t n = std::min<size_t>(x.size(), *io_size / sizeof(typename X::value_type));
          if (n) std::memcpy(out, x.data(), n * sizeof(typename X::value_type));
          *io_size = static_cast<UInt32>(n * sizeof(typename X::value_type));
          return noErr;
        } else if constexpr (std::is_same_v<X, std::string>) {
          if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
          CFStringRef s = CFStringCreateWithText(x);
          std::memcpy(out, &s, sizeof s);
          *io_size = sizeof s;
          return noErr;
        } else if constexpr (std::is_same_v<X, CFPropertyList>) {
          if (*io_size < sizeof(CFDictionaryRef)) return kAudioHardwareBadPropertySizeError;
          CFDictionaryRef d = CFPropertyListCreate(x);
          std::memcpy(out, &d, sizeof d);
          *io_size = sizeof d;
          return noErr;
        } else {
          if (*io_size < sizeof(X)) return kAudioHardwareBadPropertySizeError;
          std::memcpy(out, &x, sizeof x);
          *io_size = sizeof(X);
          return noErr;
        }
      },
      v);
}

// Reads data of the same type as `current` from the caller's bytes.
std::optional<PropertyValue> read_value(const PropertyValue& current, UInt32 size, const void* data) {
  return std::visit(
      [&](const auto& x) -> std::optional<PropertyValue> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          if (size != sizeof(CFStringRef)) return std::nullopt;
          CFStringRef s;
          std::memcpy(&s, data, sizeof s);
          return PropertyValue(CFStringGetText(s));
        } else if constexpr (std::is_same_v<X, CFPropertyList>) {
          if (size != sizeof(CFDictionaryRef)) return std::nullopt;
          CFDictionaryRef d;
          std::memcpy(&d, data, sizeof d);
          if (!d || CFGetTypeID(d) != kCFDictionaryTypeID) return std::nullopt;
          return PropertyValue(cf_property_list_json(d));
        } else if constexpr (std::is_same_v<X, std::vector<UInt32>> || std::is_same_v<X, std::vector<AudioValueRange>>) {
          using E = typename X::value_type;
          if (size % sizeof(E)) return std::nullopt;
          X v(size / sizeof(E));
          if (size) std::memcpy(v.data(), data, size);
          return PropertyValue(std::move(v));
        } else {
          if (size != sizeof(X)) return std::nullopt;
          X v;
          std::memcpy(&v, data, sizeof v);
          return PropertyValue(v);
        }
      },
      current);
}

bool matches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  return (listened.mSelector == kAudioObjectPropertySelectorWildcard || listened.mSelector == changed.mSelector) &&
         (listened.mScope == kAudioObjectPropertyScopeWildcard || listened.mScope == changed.mScope) &&
         (listened.mElement == kAudioObjectPropertyElementWildcard || listened.mElement == changed.mElement);
}

// With g_mu held: posts the listener calls for these changes.
void post_notifications_locked(AudioObjectID id, const std::vector<AudioObjectPropertyAddress>& addresses) {
  if (addresses.empty()) return;
  std::vector<std::shared_ptr<ListenerEntry>> targets;
  for (const auto& l : g_model.listeners) {
    if (l->object != id || l->removed) continue;
    for (const auto& a : addresses)
      if (matches(l->address, a)) {
        targets.push_back(l);
        break;
      }
  }
  if (targets.empty()) return;
  dispatch_async(notification_queue(), [id, addresses, targets] {
    for (const auto& t : targets) {
      {
        std::lock_guard lk(g_mu);
        if (t->removed) continue;
        g_in_flight = t.get();
      }
      t->proc(id, static_cast<UInt32>(addresses.size()), addresses.data(), t->client);
      {
        std::lock_guard lk(g_mu);
        g_in_flight = nullptr;
      }
      g_cv.notify_all();
    }
  });
}

std::vector<AudioObjectPropertyAddress> to_addresses(const std::vector<PropertyKey>& keys) {
  std::vector<AudioObjectPropertyAddress> out;
  for (const auto& k : keys) out.push_back({k.selector, k.scope, k.element});
  return out;
}

std::optional<OSStatus> fault_locked(std::string_view call, AudioObjectID object, AudioObjectPropertySelector selector) {
  for (auto& f : g_model.faults) {
    if (f.fault.call != call) continue;
    if (f.fault.object && *f.fault.object != object) continue;
    if (f.fault.selector && *f.fault.selector != selector) continue;
    if (f.fault.count && f.fired >= *f.fault.count) continue;
    if (f.passed < f.fault.after) {
      ++f.passed;
      continue;
    }
    ++f.fired;
    return f.fault.status;
  }
  return std::nullopt;
}

void apply_event(const SceneEvent& e) {
  switch (e.kind) {
    case SceneEvent::Kind::DefaultOutputDevice:
      cai::set_property(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}, e.device);
      break;
    case SceneEvent::Kind::DefaultInputDevice:
      cai::set_property(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice}, e.device);
      break;
    case SceneEvent::Kind::DefaultSystemOutputDevice:
      cai::set_property(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultSystemOutputDevice}, e.device);
      break;
    case SceneEvent::Kind::NominalSampleRate: {
      std::vector<PropertyKey> changed;
      auto lk = lock_current();
      auto obj = cai::find_object_locked(e.device);
      if (auto* dev = dynamic_cast<SceneDeviceObject*>(obj.get())) {
        dev->apply_rate(e.sample_rate, changed);
        post_notifications_locked(e.device, to_addresses(changed));
      }
      break;
    }
    case SceneEvent::Kind::ProcessAudio: {
      std::vector<AudioObjectID> targets;
      {
        auto lk = lock_current();
        for (const auto& [id, o] : g_model.objects) {
          auto* proc = dynamic_cast<const ProcessObject*>(o.get());
          if (proc && !proc->own && proc->scene_pid == e.pid && (!e.index || *e.index == proc->scene_index))
            targets.push_back(id);
        }
      }
      for (AudioObjectID id : targets) {
        if (e.piri) cai::set_property(id, {kAudioProcessPropertyIsRunningInput}, *e.piri);
        if (e.piro) cai::set_property(id, {kAudioProcessPropertyIsRunningOutput}, *e.piro);
      }
      break;
    }
    case SceneEvent::Kind::StreamFormat: {
      auto current = cai::get_property(e.device, {kAudioDevicePropertyStreamFormat, e.scope});
      if (!current) break;
      auto f = std::get<AudioStreamBasicDescription>(*current);
      const auto& j = e.format;
      auto u32 = [&](const char* k, UInt32& v) {
        if (j.contains(k)) v = j[k].get<UInt32>();
      };
      if (j.contains("sample_rate")) f.mSampleRate = j["sample_rate"].get<double>();
      u32("format_flags", f.mFormatFlags);
      u32("bytes_per_packet", f.mBytesPerPacket);
      u32("frames_per_packet", f.mFramesPerPacket);
      u32("bytes_per_frame", f.mBytesPerFrame);
      u32("channels_per_frame", f.mChannelsPerFrame);
      u32("bits_per_channel", f.mBitsPerChannel);
      cai::set_property(e.device, {kAudioDevicePropertyStreamFormat, e.scope}, f);
      break;
    }
  }
}

void schedule_events(std::uint64_t generation, std::vector<SceneEvent> events) {
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  auto start = std::chrono::steady_clock::now();
  auto h = spawn_thread("scene-events", [generation, events = std::move(events), start] {
    for (const auto& e : events) {
      auto due = start + std::chrono::milliseconds(e.at_ms);
      while (std::chrono::steady_clock::now() < due) {
        if (scene_generation() != generation) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                                  std::chrono::milliseconds(20)));
      }
      if (scene_generation() != generation) return;
      apply_event(e);
    }
  });
  if (h) h->detach();
}

}  // namespace

// ---- internal interface ----

OSStatus AudioObjectImpl::on_set(const PropertyKey& key, const PropertyValue& value, std::vector<PropertyKey>& changed) {
  auto it = properties.find(key);
  if (it == properties.end() || !(it->second == value)) {
    properties[key] = value;
    changed.push_back(key);
  }
  return noErr;
}

std::unique_lock<std::mutex> cai::lock_model() { return lock_current(); }

AudioObjectID cai::add_object(std::shared_ptr<AudioObjectImpl> object) {
  auto lk = lock_current();
  while (g_model.objects.count(g_model.next_id)) ++g_model.next_id;
  AudioObjectID id = g_model.next_id++;
  object->id = id;
  g_model.objects[id] = std::move(object);
  post_notifications_locked(kAudioObjectSystemObject, {{kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0}});
  return id;
}

bool cai::remove_object(AudioObjectID id) {
  auto lk = lock_current();
  auto it = g_model.objects.find(id);
  if (it == g_model.objects.end() || id == kAudioObjectSystemObject) return false;
  g_model.objects.erase(it);
  auto& ls = g_model.listeners;
  for (auto& l : ls)
    if (l->object == id) l->removed = true;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [&](const auto& l) { return l->object == id; }), ls.end());
  return true;
}

std::shared_ptr<AudioObjectImpl> cai::find_object_locked(AudioObjectID id) {
  auto it = g_model.objects.find(id);
  return it == g_model.objects.end() ? nullptr : it->second;
}

std::shared_ptr<AudioObjectImpl> cai::find_object(AudioObjectID id) {
  auto lk = lock_current();
  return find_object_locked(id);
}

std::vector<AudioObjectID> cai::objects_of_class(AudioClassID cls) {
  auto lk = lock_current();
  std::vector<AudioObjectID> out;
  for (const auto& [id, o] : g_model.objects)
    if (o->class_id == cls) out.push_back(id);
  return out;
}

std::optional<PropertyValue> cai::get_property(AudioObjectID id, PropertyKey key) {
  auto lk = lock_current();
  auto o = find_object_locked(id);
  if (!o) return std::nullopt;
  return lookup(*o, {key.selector, key.scope, key.element});
}

void cai::set_property(AudioObjectID id, PropertyKey key, PropertyValue value) {
  auto lk = lock_current();
  auto o = find_object_locked(id);
  if (!o) return;
  auto it = o->properties.find(key);
  if (it != o->properties.end() && it->second == value) return;
  o->properties[key] = std::move(value);
  post_notifications_locked(id, {{key.selector, key.scope, key.element}});
}

void cai::notify_property_changed(AudioObjectID id, std::vector<AudioObjectPropertyAddress> addresses) {
  auto lk = lock_current();
  post_notifications_locked(id, addresses);
}

std::optional<OSStatus> cai::fault_status(std::string_view call, AudioObjectID object, AudioObjectPropertySelector selector) {
  auto lk = lock_current();
  return fault_locked(call, object, selector);
}

AudioStreamBasicDescription cai::describe_format(double sample_rate, std::uint32_t channels, audio_io::SampleFormat format) {
  using audio_io::SampleFormat;
  AudioStreamBasicDescription f{};
  f.mSampleRate = sample_rate;
  f.mFormatID = kAudioFormatLinearPCM;
  UInt32 size = static_cast<UInt32>(audio_io::sample_size(format));
  bool is_float = format == SampleFormat::F32 || format == SampleFormat::F64;
  bool is_signed = format == SampleFormat::I8 || format == SampleFormat::I16 || format == SampleFormat::I24 ||
                   format == SampleFormat::I32 || format == SampleFormat::I64;
  f.mFormatFlags = (is_float ? kAudioFormatFlagIsFloat : 0) | (is_signed ? kAudioFormatFlagIsSignedInteger : 0) |
                   (format == SampleFormat::I24 ? 0 : kAudioFormatFlagIsPacked);
  f.mBitsPerChannel = format == SampleFormat::I24 ? 24 : size * 8;
  f.mChannelsPerFrame = channels;
  f.mBytesPerFrame = size * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerPacket = f.mBytesPerFrame;
  return f;
}

void cai::device_stream_running(AudioObjectID device, bool running) {
  auto lk = lock_current();
  int& n = g_model.running_streams[device];
  n += running ? 1 : -1;
  if (n < 0) n = 0;
  auto o = find_object_locked(device);
  if (!o) return;
  PropertyKey key{kAudioDevicePropertyDeviceIsRunningSomewhere};
  UInt32 v = n > 0 ? 1 : 0;
  auto it = o->properties.find(key);
  if (it != o->properties.end() && std::get<UInt32>(it->second) == v) return;
  o->properties[key] = v;
  post_notifications_locked(device, {{key.selector, key.scope, key.element}});
}

void cai::own_process_stream(std::uint64_t key, bool input, bool running) {
  auto lk = lock_current();
  auto& set = input ? g_model.own_inputs : g_model.own_outputs;
  if (running) set.insert(key);
  else set.erase(key);
}

std::size_t cai::listener_count() {
  auto lk = lock_current();
  return g_model.listeners.size();
}

// ---- public calls ----

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  auto lk = lock_current();
  auto o = cai::find_object_locked(object);
  return o && lookup(*o, *address).has_value();
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* out_is_settable) {
  if (!address || !out_is_settable) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectIsPropertySettable", object, address->mSelector)) return *f;
  auto o = cai::find_object_locked(object);
  if (!o) return kAudioHardwareBadObjectError;
  if (!lookup(*o, *address)) return kAudioHardwareUnknownPropertyError;
  *out_is_settable = settable_key(*o, *address).has_value();
  return noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* out_size) {
  if (!address || !out_size) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectGetPropertyDataSize", object, address->mSelector)) return *f;
  auto o = cai::find_object_locked(object);
  if (!o) return kAudioHardwareBadObjectError;
  auto v = lookup(*o, *address);
  if (!v) return kAudioHardwareUnknownPropertyError;
  *out_size = value_size(*v);
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* io_size, void* out_data) {
  if (!address || !io_size || !out_data) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectGetPropertyData", object, address->mSelector)) return *f;
  auto o = cai::find_object_locked(object);
  if (!o) return kAudioHardwareBadObjectError;
  auto v = lookup(*o, *address);
  if (!v) return kAudioHardwareUnknownPropertyError;
  return write_value(*v, io_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32 size, const void* data) {
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectSetPropertyData", object, address->mSelector)) return *f;
  auto o = cai::find_object_locked(object);
  if (!o) return kAudioHardwareBadObjectError;
  auto current = lookup(*o, *address);
  if (!current) return kAudioHardwareUnknownPropertyError;
  auto key = settable_key(*o, *address);
  if (!key) return kAudioHardwareIllegalOperationError;
  auto value = read_value(*current, size, data);
  if (!value) return kAudioHardwareBadPropertySizeError;
  std::vector<PropertyKey> changed;
  OSStatus st = o->on_set(*key, *value, changed);
  post_notifications_locked(object, to_addresses(changed));
  return st;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectAddPropertyListener", object, address->mSelector)) return *f;
  if (!cai::find_object_locked(object)) return kAudioHardwareBadObjectError;
  auto e = std::make_shared<ListenerEntry>();
  e->object = object;
  e->address = *address;
  e->proc = listener;
  e->client = client_data;
  g_model.listeners.push_back(std::move(e));
  return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  auto lk = lock_current();
  if (auto f = fault_locked("AudioObjectRemovePropertyListener", object, address->mSelector)) return *f;
  if (!cai::find_object_locked(object)) return kAudioHardwareBadObjectError;
  auto& ls = g_model.listeners;
  auto it = std::find_if(ls.begin(), ls.end(), [&](const auto& l) {
    return l->object == object && l->proc == listener && l->client == client_data &&
           l->address.mSelector == address->mSelector && l->address.mScope == address->mScope &&
           l->address.mElement == address->mElement;
  });
  if (it == ls.end()) return kAudioHardwareUnknownPropertyError;
  std::shared_ptr<ListenerEntry> entry = *it;
  entry->removed = true;
  ls.erase(it);
  if (!on_notification_thread()) g_cv.wait(lk, [&] { return g_in_flight != entry.get(); });
  return noErr;
}

UInt64 AudioGetCurrentHostTime() { return mach_absolute_time(); }

namespace {
mach_timebase_info_data_t timebase() {
  mach_timebase_info_data_t tb{};
  if (mach_timebase_info(&tb) != KERN_SUCCESS || tb.numer == 0 || tb.denom == 0) tb = {1, 1};
  return tb;
}
}  // namespace

Float64 AudioGetHostClockFrequency() {
  auto tb = timebase();
  return 1e9 * tb.denom / tb.numer;
}

UInt64 AudioConvertHostTimeToNanos(UInt64 host_time) {
  auto tb = timebase();
  return static_cast<UInt64>(static_cast<unsigned __int128>(host_time) * tb.numer / tb.denom);
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos) {
  auto tb = timebase();
  return static_cast<UInt64>(static_cast<unsigned __int128>(nanos) * tb.denom / tb.numer);
}

}  // namespace tarvex::platform
