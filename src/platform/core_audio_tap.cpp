#include "platform/core_audio_tap.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "audio_io/signal.hpp"
#include "channel.hpp"
#include "platform/core_audio_internal.hpp"
#include "platform/permission_store.hpp"
#include "platform/scene.hpp"
#include "platform/system_output.hpp"
#include "thread.hpp"

namespace tarvex::platform {
namespace cai = core_audio_internal;
using cai::AudioObjectImpl;
using cai::PropertyKey;
using cai::PropertyValue;

namespace {

std::uint64_t host_now_ns() { return AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()); }

// ---- the system output's current state, per scene generation ----

struct OutputSnapshot {
  std::shared_ptr<const SystemOutputSpec> spec;
  SystemOutputFormat format;  // sample_rate always set
  std::uint64_t version = 0;  // increases with every format change
};

struct OutputState {
  std::uint64_t generation = 0;
  bool initialised = false;
  OutputSnapshot snap;
  std::uint64_t cycles = 0;
  std::size_t next_change = 0;
};

std::mutex g_out_mu;
OutputState g_out;

double resolved_default_rate() {
  auto dev = cai::get_property(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultSystemOutputDevice});
  if (dev && std::holds_alternative<UInt32>(*dev)) {
    auto rate = cai::get_property(std::get<UInt32>(*dev), {kAudioDevicePropertyNominalSampleRate});
    if (rate && std::holds_alternative<Float64>(*rate) && std::get<Float64>(*rate) > 0) return std::get<Float64>(*rate);
  }
  return 48000;
}

OutputSnapshot output_snapshot() {
  const std::uint64_t gen = scene_generation();
  {
    std::lock_guard lk(g_out_mu);
    if (g_out.initialised && g_out.generation == gen) return g_out.snap;
  }
  // Built outside the lock: the Core Audio model has its own lock, taken
  // before this one elsewhere.
  auto scene = active_scene();
  auto spec = parse_system_output(scene->audio.system_output, scene->base_dir);
  auto shared = std::make_shared<const SystemOutputSpec>(spec ? std::move(*spec) : SystemOutputSpec{});
  const double rate = shared->format.sample_rate.value_or(resolved_default_rate());
  std::lock_guard lk(g_out_mu);
  if (!g_out.initialised || g_out.generation != gen) {
    g_out = OutputState{};
    g_out.generation = gen;
    g_out.initialised = true;
    g_out.snap.spec = shared;
    g_out.snap.format = shared->format;
    g_out.snap.format.sample_rate = rate;
  }
  return g_out.snap;
}

// ---- taps and aggregate devices in the object model ----

class TapObject final : public AudioObjectImpl {
 public:
  TapObject() : AudioObjectImpl(kAudioTapClassID) {}
  // Fixed at creation.
  std::string uuid;
  bool mono = false;
  bool silent = false;  // no system-audio permission: the tap hears silence
};

class AggregateObject final : public AudioObjectImpl {
 public:
  AggregateObject() : AudioObjectImpl(kAudioAggregateDeviceClassID) {}
  // Fixed at creation.
  std::string uid;
  std::vector<AudioObjectID> taps;  // the first one is delivered
  AudioObjectID main_device = kAudioObjectUnknown;
};

std::uint16_t tap_channels(const TapObject& t, const SystemOutputFormat& f) { return t.mono ? 1 : f.channels; }

AudioStreamBasicDescription reported(const std::optional<StreamFormatOverride>& o, AudioStreamBasicDescription f) {
  return o ? o->apply(f) : f;
}

AudioStreamBasicDescription tap_format(const TapObject& t, const OutputSnapshot& s) {
  SystemOutputFormat f = s.format;
  f.channels = tap_channels(t, f);
  return reported(s.spec->tap_format, describe_system_output(*s.format.sample_rate, f));
}

std::shared_ptr<TapObject> find_tap(AudioObjectID id) {
  return std::dynamic_pointer_cast<TapObject>(cai::find_object(id));
}

std::shared_ptr<AggregateObject> find_aggregate(AudioObjectID id) {
  return std::dynamic_pointer_cast<AggregateObject>(cai::find_object(id));
}

void set_aggregate_formats(AggregateObject& a, const OutputSnapshot& s, bool notify) {
  SystemOutputFormat f = s.format;
  if (!a.taps.empty())
    if (auto t = find_tap(a.taps.front())) f.channels = tap_channels(*t, f);
  auto fmt = reported(s.spec->aggregate_format, describe_system_output(*s.format.sample_rate, f));
  if (!notify) {
    a.properties[{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}] = fmt;
    a.properties[{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput}] = fmt;
    a.properties[{kAudioDevicePropertyNominalSampleRate}] = *s.format.sample_rate;
    return;
  }
  cai::set_property(a.id, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput}, fmt);
  cai::set_property(a.id, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput}, fmt);
  cai::set_property(a.id, {kAudioDevicePropertyNominalSampleRate}, *s.format.sample_rate);
}

// A format change of the system output: the default system output device
// changes its stream format and rate (which its listeners hear), and every tap
// and aggregate device reports the new format.
void publish_format_change(const OutputSnapshot& s) {
  const double rate = *s.format.sample_rate;
  if (auto dev = cai::get_property(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultSystemOutputDevice});
      dev && std::holds_alternative<UInt32>(*dev)) {
    const UInt32 id = std::get<UInt32>(*dev);
    PropertyKey out_fmt{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput};
    if (auto cur = cai::get_property(id, out_fmt); cur && std::holds_alternative<AudioStreamBasicDescription>(*cur)) {
      SystemOutputFormat f = s.format;
      f.channels = static_cast<std::uint16_t>(std::get<AudioStreamBasicDescription>(*cur).mChannelsPerFrame);
      cai::set_property(id, out_fmt, describe_system_output(rate, f));
    }
    if (cai::get_property(id, {kAudioDevicePropertyNominalSampleRate}))
      cai::set_property(id, {kAudioDevicePropertyNominalSampleRate}, rate);
  }
  for (AudioObjectID id : cai::objects_of_class(kAudioTapClassID))
    if (auto t = find_tap(id)) cai::set_property(id, {kAudioTapPropertyFormat}, tap_format(*t, s));
  for (AudioObjectID id : cai::objects_of_class(kAudioAggregateDeviceClassID))
    if (auto a = find_aggregate(id)) set_aggregate_formats(*a, s, true);
}

// Counts one delivered cycle and applies the format changes that are due.
void count_cycle() {
  std::optional<OutputSnapshot> changed;
  {
    std::lock_guard lk(g_out_mu);
    ++g_out.cycles;
    const auto& changes = g_out.snap.spec->format_changes;
    while (g_out.next_change < changes.size() && changes[g_out.next_change].after_cycles <= g_out.cycles) {
      const auto& c = changes[g_out.next_change++];
      auto& f = g_out.snap.format;
      if (c.sample_rate) f.sample_rate = *c.sample_rate;
      if (c.channels) f.channels = *c.channels;
      if (c.sample_format) f.sample_format = *c.sample_format;
      if (c.interleaved) f.interleaved = *c.interleaved;
      ++g_out.snap.version;
      changed = g_out.snap;
    }
  }
  if (changed) publish_format_change(*changed);
}

std::optional<std::string> text_of(const PropertyValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

AudioObjectID device_with_uid(const std::string& uid, bool include_aggregates) {
  std::vector<AudioObjectID> ids = cai::objects_of_class(kAudioDeviceClassID);
  if (include_aggregates) {
    auto more = cai::objects_of_class(kAudioAggregateDeviceClassID);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  for (AudioObjectID id : ids)
    if (auto v = cai::get_property(id, {kAudioDevicePropertyDeviceUID}); v && text_of(*v) == uid) return id;
  return kAudioObjectUnknown;
}

AudioObjectID tap_with_uuid(const std::string& uuid) {
  for (AudioObjectID id : cai::objects_of_class(kAudioTapClassID))
    if (auto t = find_tap(id); t && t->uuid == uuid) return id;
  return kAudioObjectUnknown;
}

// CFBoolean, or a CFNumber read as one.
bool is_flag(const CFPropertyList& v) { return v.is_boolean() || v.is_number_integer(); }

// ---- I/O procedures ----

struct IOProc {
  AudioObjectID device = 0;
  dispatch_queue_t queue;
  std::shared_ptr<const AudioDeviceIOBlock> block;

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool stopping = false;
  JoinHandle<void> thread;
  std::atomic<std::thread::id> thread_id{};

  // Unpaced delivery waits for the consumer: cycles handed to the queue and
  // not run yet, and the channels the block passes the audio on to.
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<SendWatch> consumers = std::make_shared<SendWatch>();
};

// How many cycles unpaced delivery may have waiting for its consumer.
constexpr std::size_t kUnpacedLeadCycles = 32;

std::mutex g_proc_mu;
std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> g_procs;
std::uintptr_t g_next_proc = 1;

std::shared_ptr<IOProc> find_proc(AudioDeviceIOProcID id) {
  std::lock_guard lk(g_proc_mu);
  auto it = g_procs.find(id);
  return it == g_procs.end() ? nullptr : it->second;
}

// One cycle's buffers, alive until the block has run on its queue.
struct Cycle {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> input_storage, output_storage;  // AudioBufferList, 8-byte aligned
  AudioTimeStamp now{}, input_time{}, output_time{};

  static std::vector<std::uint64_t> list_storage(std::size_t buffers) {
    std::size_t size = sizeof(AudioBufferList) + (buffers > 0 ? buffers - 1 : 0) * sizeof(AudioBuffer);
    return std::vector<std::uint64_t>((size + 7) / 8, 0);
  }
  AudioBufferList* input() { return reinterpret_cast<AudioBufferList*>(input_storage.data()); }
  AudioBufferList* output() { return reinterpret_cast<AudioBufferList*>(output_storage.data()); }
};

std::shared_ptr<Cycle> render_cycle(const std::vector<float>& frames, std::uint32_t n, std::uint16_t channels,
                                    const SystemOutputFormat& f, bool tap_present, std::uint64_t cycle_index,
                                    const SystemOutputSpec& spec) {
  auto c = std::make_shared<Cycle>();
  c->output_storage = Cycle::list_storage(0);
  c->output()->mNumberBuffers = 0;
  if (!tap_present) {
    c->input_storage = Cycle::list_storage(0);
    c->input()->mNumberBuffers = 0;
    return c;
  }
  const std::uint32_t size = packed_sample_size(f.sample_format);
  const std::size_t buffers = f.interleaved ? 1 : channels;
  c->bytes.resize(static_cast<std::size_t>(n) * channels * size);
  for (std::uint32_t fr = 0; fr < n; ++fr)
    for (std::uint16_t ch = 0; ch < channels; ++ch) {
      std::size_t pos = f.interleaved ? (static_cast<std::size_t>(fr) * channels + ch)
                                      : (static_cast<std::size_t>(ch) * n + fr);
      write_packed_sample(f.sample_format, frames[static_cast<std::size_t>(fr) * channels + ch], c->bytes.data() + pos * size);
    }
  c->input_storage = Cycle::list_storage(buffers);
  AudioBufferList* list = c->input();
  list->mNumberBuffers = static_cast<UInt32>(buffers);
  const std::size_t per_buffer = c->bytes.size() / buffers;
  for (std::size_t b = 0; b < buffers; ++b) {
    AudioBuffer& buf = list->mBuffers[b];
    buf.mNumberChannels = f.interleaved ? channels : 1;
    buf.mDataByteSize = static_cast<UInt32>(per_buffer);
    buf.mData = c->bytes.data() + b * per_buffer;
  }
  for (const auto& nb : spec.null_buffers) {
    if (nb.cycle != cycle_index) continue;
    for (std::size_t b = 0; b < buffers; ++b)
      if (!nb.buffers || std::find(nb.buffers->begin(), nb.buffers->end(), b) != nb.buffers->end())
        list->mBuffers[b].mData = nullptr;
  }
  return c;
}

void run_io(const std::shared_ptr<IOProc>& p) {
  p->thread_id = std::this_thread::get_id();
  const double speed = active_scene()->audio.pacing.speed;
  auto agg = find_aggregate(p->device);
  const AudioObjectID tap_id = agg && !agg->taps.empty() ? agg->taps.front() : kAudioObjectUnknown;
  const auto tap = find_tap(tap_id);

  OutputSnapshot snap = output_snapshot();
  std::unique_ptr<audio_io::SignalGenerator> gen;
  std::uint16_t render_channels = 1, channels = 1;
  auto make_generator = [&] {
    render_channels = snap.format.channels;
    channels = tap ? tap_channels(*tap, snap.format) : snap.format.channels;
    auto g = audio_io::SignalGenerator::create(snap.spec->source, static_cast<std::uint32_t>(*snap.format.sample_rate),
                                               render_channels);
    if (!g) {
      platform::SignalSpec silence;
      g = audio_io::SignalGenerator::create(silence, static_cast<std::uint32_t>(*snap.format.sample_rate), render_channels);
    }
    gen = std::move(*g);
  };
  make_generator();

  // Sample time since the start, in seconds: `base_s` holds the time before
  // the last change of rate plus the gaps, the rest counts frames.
  const std::uint64_t anchor_host = host_now_ns();
  const auto anchor_wall = std::chrono::steady_clock::now();
  double base_s = 0;
  std::uint64_t frames = 0;
  std::uint64_t cycle = 0;
  gen->start_at(anchor_host);
  const std::shared_ptr<const SystemOutputSpec> spec_holder = snap.spec;  // the same for every format
  const auto& spec = *spec_holder;
  std::vector<float> buf, mono, skip;

  std::unique_lock lk(p->mu);
  for (;;) {
    if (p->stopping) return;
    const double device_rate = *snap.format.sample_rate * (1.0 + spec.rate_error);
    const std::uint32_t n = spec.buffer_frames;
    const double start_s = base_s + static_cast<double>(frames) / device_rate;
    if (speed > 0) {
      const double end_s = start_s + n / device_rate;
      auto due = anchor_wall + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(end_s / speed));
      if (p->cv.wait_until(lk, due, [&] { return p->stopping; })) return;
    }
    lk.unlock();

    buf.assign(static_cast<std::size_t>(n) * render_channels, 0.0f);
    gen->read(buf.data(), n);
    const bool silent = !tap || tap->silent || !cai::find_object(tap_id);
    if (silent) std::fill(buf.begin(), buf.end(), 0.0f);
    const std::vector<float>* out = &buf;
    if (channels != render_channels) {
      mono.assign(n, 0.0f);
      for (std::uint32_t f = 0; f < n; ++f) {
        float sum = 0;
        for (std::uint16_t c = 0; c < render_channels; ++c) sum += buf[static_cast<std::size_t>(f) * render_channels + c];
        mono[f] = sum / render_channels;
      }
      out = &mono;
    }
    auto c = render_cycle(*out, n, channels, snap.format, tap && cai::find_object(tap_id), cycle, spec);
    const std::uint64_t first_ns = anchor_host + static_cast<std::uint64_t>(std::llround(start_s * 1e9));
    c->input_time.mHostTime = AudioConvertNanosToHostTime(first_ns);
    c->input_time.mSampleTime = static_cast<double>(cycle) * n;
    c->input_time.mRateScalar = 1.0;
    c->input_time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    c->output_time = c->input_time;
    c->now = c->input_time;
    c->now.mHostTime = AudioGetCurrentHostTime();
    if (p->queue) {
      p->queued->fetch_add(1);
      dispatch_async(p->queue, [block = p->block, c, queued = p->queued, consumers = p->consumers] {
        SendWatch::Scope watching(consumers.get());
        (*block)(&c->now, c->input(), &c->input_time, c->output(), &c->output_time);
        queued->fetch_sub(1);
      });
    } else {
      SendWatch::Scope watching(p->consumers.get());
      (*p->block)(&c->now, c->input(), &c->input_time, c->output(), &c->output_time);
    }
    ++cycle;
    frames += n;
    count_cycle();
    for (const auto& g : spec.gaps) {
      if (g.after_cycles != cycle) continue;
      base_s += static_cast<double>(g.ms) / 1000.0;
      // The processes play on through the gap; its audio is lost.
      std::size_t lost = static_cast<std::size_t>(static_cast<double>(g.ms) * *snap.format.sample_rate / 1000.0);
      skip.resize(std::min<std::size_t>(lost, 1 << 16) * render_channels);
      while (lost > 0) {
        std::size_t k = std::min<std::size_t>(lost, 1 << 16);
        gen->read(skip.data(), k);
        lost -= k;
      }
    }
    if (auto now = output_snapshot(); now.version != snap.version) {
      base_s += static_cast<double>(frames) / device_rate;
      frames = 0;
      snap = now;
      make_generator();
      gen->start_at(anchor_host + static_cast<std::uint64_t>(std::llround(base_s * 1e9)));
    }
    lk.lock();
    if (speed == 0)
      while (!p->stopping && (p->queued->load() > kUnpacedLeadCycles || p->consumers->max_pending() > kUnpacedLeadCycles))
        p->cv.wait_for(lk, std::chrono::milliseconds(1));
  }
}

// Running I/O on an aggregate device is running input for this process.
std::uint64_t io_proc_stream_key(const IOProc& p) {
  return (std::uint64_t{1} << 63) | reinterpret_cast<std::uintptr_t>(&p);
}

void stop_proc(const std::shared_ptr<IOProc>& p) {
  JoinHandle<void> t;
  {
    std::lock_guard lk(p->mu);
    if (!p->running) return;
    p->running = false;
    p->stopping = true;
    t = std::move(p->thread);
  }
  p->cv.notify_all();
  if (std::this_thread::get_id() == p->thread_id.load()) t.detach();
  else (void)t.join();
  cai::device_stream_running(p->device, false);
  cai::own_process_stream(io_proc_stream_key(*p), true, false);
}

}  // namespace

// ---- tap descriptions ----

std::shared_ptr<CATapDescription> CATapDescription::initStereoGlobalTapButExcludeProcesses(
    std::vector<AudioObjectID> processes) {
  auto d = std::make_shared<CATapDescription>();
  d->processes_ = std::move(processes);
  d->exclusive_ = true;
  return d;
}

std::shared_ptr<CATapDescription> CATapDescription::initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
  auto d = std::make_shared<CATapDescription>();
  d->processes_ = std::move(processes);
  d->exclusive_ = false;
  return d;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap) {
  if (!description || !out_tap) return kAudioHardwareIllegalOperationError;
  if (auto f = cai::fault_status("AudioHardwareCreateProcessTap", kAudioObjectSystemObject)) return *f;
  if (description->muteBehavior() < CATapUnmuted || description->muteBehavior() > CATapMutedWhenTapped)
    return kAudioHardwareIllegalOperationError;
  for (AudioObjectID pid : description->processes()) {
    auto o = cai::find_object(pid);
    if (!o || o->class_id != kAudioProcessClassID) return kAudioHardwareBadObjectError;
  }
  const std::string uuid = description->UUID().UUIDString();
  if (tap_with_uuid(uuid) != kAudioObjectUnknown) return kAudioHardwareIllegalOperationError;

  auto snap = output_snapshot();
  auto tap = std::make_shared<TapObject>();
  tap->uuid = uuid;
  tap->mono = description->isMono();
  tap->silent = permission_status(PermissionKind::SystemAudio).state != PermissionState::Authorized;
  tap->properties[{kAudioObjectPropertyClass}] = kAudioTapClassID;
  tap->properties[{kAudioObjectPropertyName}] = description->name();
  tap->properties[{kAudioTapPropertyUID}] = uuid;
  tap->properties[{kAudioTapPropertyFormat}] = tap_format(*tap, snap);
  *out_tap = cai::add_object(tap);
  return noErr;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  if (auto f = cai::fault_status("AudioHardwareDestroyProcessTap", tap)) return *f;
  if (!find_tap(tap)) return kAudioHardwareBadObjectError;
  cai::remove_object(tap);
  return noErr;
}

// ---- aggregate devices ----

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* out_device) {
  if (!description || !out_device) return kAudioHardwareIllegalOperationError;
  if (auto f = cai::fault_status("AudioHardwareCreateAggregateDevice", kAudioObjectSystemObject)) return *f;
  if (CFGetTypeID(description) != kCFDictionaryTypeID) return kAudioHardwareIllegalOperationError;
  const CFPropertyList d = cf_property_list_json(description);

  static const std::vector<std::string_view> top = {"name", "uid", "master", "clock", "private", "stacked",
                                                    "tapautostart", "subdevices", "taps"};
  static const std::vector<std::string_view> sub_keys = {"uid", "name", "drift", "drift quality", "latency-in",
                                                         "latency-out", "channels-in", "channels-out"};
  static const std::vector<std::string_view> tap_keys = {"uid", "drift", "drift quality", "latency-in", "latency-out"};
  auto known = [](const CFPropertyList& o, const std::vector<std::string_view>& keys) {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
    return true;
  };
  if (!known(d, top)) return kAudioHardwareUnknownPropertyError;
  for (const char* k : {"name", "uid", "master", "clock"})
    if (d.contains(k) && !d[k].is_string()) return kAudioHardwareIllegalOperationError;
  for (const char* k : {"private", "stacked", "tapautostart"})
    if (d.contains(k) && !is_flag(d[k])) return kAudioHardwareIllegalOperationError;
  if (!d.contains("uid") || d["uid"].get<std::string>().empty()) return kAudioHardwareIllegalOperationError;
  const std::string uid = d["uid"].get<std::string>();
  if (device_with_uid(uid, true) != kAudioObjectUnknown) return kAudioHardwareIllegalOperationError;

  std::vector<AudioObjectID> subdevices;
  std::vector<std::string> sub_uids;
  if (d.contains("subdevices")) {
    if (!d["subdevices"].is_array()) return kAudioHardwareIllegalOperationError;
    for (const auto& s : d["subdevices"]) {
      if (!s.is_object()) return kAudioHardwareIllegalOperationError;
      if (!known(s, sub_keys)) return kAudioHardwareUnknownPropertyError;
      if (!s.contains("uid") || !s["uid"].is_string()) return kAudioHardwareIllegalOperationError;
      if (s.contains("drift") && !is_flag(s["drift"])) return kAudioHardwareIllegalOperationError;
      AudioObjectID id = device_with_uid(s["uid"].get<std::string>(), false);
      if (id == kAudioObjectUnknown) return kAudioHardwareBadDeviceError;
      subdevices.push_back(id);
      sub_uids.push_back(s["uid"].get<std::string>());
    }
  }
  std::vector<AudioObjectID> taps;
  if (d.contains("taps")) {
    if (!d["taps"].is_array()) return kAudioHardwareIllegalOperationError;
    for (const auto& t : d["taps"]) {
      if (!t.is_object()) return kAudioHardwareIllegalOperationError;
      if (!known(t, tap_keys)) return kAudioHardwareUnknownPropertyError;
      if (!t.contains("uid") || !t["uid"].is_string()) return kAudioHardwareIllegalOperationError;
      if (t.contains("drift") && !is_flag(t["drift"])) return kAudioHardwareIllegalOperationError;
      AudioObjectID id = tap_with_uuid(t["uid"].get<std::string>());
      if (id == kAudioObjectUnknown) return kAudioHardwareBadObjectError;
      taps.push_back(id);
    }
  }
  AudioObjectID main_device = subdevices.empty() ? kAudioObjectUnknown : subdevices.front();
  if (d.contains("master")) {
    auto it = std::find(sub_uids.begin(), sub_uids.end(), d["master"].get<std::string>());
    if (it == sub_uids.end()) return kAudioHardwareIllegalOperationError;
    main_device = subdevices[static_cast<std::size_t>(it - sub_uids.begin())];
  }

  auto snap = output_snapshot();
  auto a = std::make_shared<AggregateObject>();
  a->uid = uid;
  a->taps = taps;
  a->main_device = main_device;
  auto& p = a->properties;
  p[{kAudioObjectPropertyClass}] = kAudioAggregateDeviceClassID;
  p[{kAudioObjectPropertyName}] = d.contains("name") ? d["name"].get<std::string>() : std::string();
  p[{kAudioDevicePropertyDeviceUID}] = uid;
  p[{kAudioDevicePropertyTransportType}] = kAudioDeviceTransportTypeAggregate;
  p[{kAudioDevicePropertyBufferFrameSize}] = snap.spec->buffer_frames;
  p[{kAudioDevicePropertyDeviceIsAlive}] = UInt32{1};
  p[{kAudioDevicePropertyDeviceIsRunningSomewhere}] = UInt32{0};
  set_aggregate_formats(*a, snap, false);
  *out_device = cai::add_object(a);
  return noErr;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  if (auto f = cai::fault_status("AudioHardwareDestroyAggregateDevice", device)) return *f;
  if (!find_aggregate(device)) return kAudioHardwareBadObjectError;
  std::vector<std::shared_ptr<IOProc>> procs;
  {
    std::lock_guard lk(g_proc_mu);
    for (auto it = g_procs.begin(); it != g_procs.end();) {
      if (it->second->device == device) {
        procs.push_back(it->second);
        it = g_procs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : procs) stop_proc(p);
  cai::remove_object(device);
  return noErr;
}

// ---- I/O procedures ----

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* out_proc, AudioObjectID device, dispatch_queue_t queue,
                                            AudioDeviceIOBlock block) {
  if (!out_proc || !block) return kAudioHardwareIllegalOperationError;
  if (auto f = cai::fault_status("AudioDeviceCreateIOProcIDWithBlock", device)) return *f;
  auto o = cai::find_object(device);
  if (!o) return kAudioHardwareBadObjectError;
  // Only aggregate devices run I/O procedures here; scene devices are reached
  // through the audio I/O layer.
  if (o->class_id != kAudioAggregateDeviceClassID) return kAudioHardwareUnsupportedOperationError;
  auto p = std::make_shared<IOProc>();
  p->device = device;
  p->queue = std::move(queue);
  p->block = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
  std::lock_guard lk(g_proc_mu);
  auto id = reinterpret_cast<AudioDeviceIOProcID>(g_next_proc++);
  g_procs[id] = std::move(p);
  *out_proc = id;
  return noErr;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (auto f = cai::fault_status("AudioDeviceDestroyIOProcID", device)) return *f;
  std::shared_ptr<IOProc> p;
  {
    std::lock_guard lk(g_proc_mu);
    auto it = g_procs.find(proc);
    if (it == g_procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    p = it->second;
    g_procs.erase(it);
  }
  stop_proc(p);
  return noErr;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (auto f = cai::fault_status("AudioDeviceStart", device)) return *f;
  auto p = find_proc(proc);
  if (!p || p->device != device) return kAudioHardwareBadObjectError;
  if (!cai::find_object(device)) return kAudioHardwareBadDeviceError;
  {
    std::lock_guard lk(p->mu);
    if (p->running) return noErr;
    p->running = true;
    p->stopping = false;
    auto h = spawn_thread(fmt::format("audio-tap-io-{}", device), [p] { run_io(p); });
    if (!h) {
      p->running = false;
      return kAudioHardwareUnspecifiedError;
    }
    p->thread = std::move(*h);
  }
  cai::device_stream_running(device, true);
  cai::own_process_stream(io_proc_stream_key(*p), true, true);
  return noErr;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
  if (auto f = cai::fault_status("AudioDeviceStop", device)) return *f;
  auto p = find_proc(proc);
  if (!p || p->device != device) return kAudioHardwareBadObjectError;
  stop_proc(p);
  return noErr;
}

std::size_t core_audio_tap_internal::io_proc_count() {
  std::lock_guard lk(g_proc_mu);
  return g_procs.size();
}

std::size_t core_audio_tap_internal::running_io_proc_count() {
  std::vector<std::shared_ptr<IOProc>> procs;
  {
    std::lock_guard lk(g_proc_mu);
    for (auto& [id, p] : g_procs) procs.push_back(p);
  }
  std::size_t n = 0;
  for (auto& p : procs) {
    std::lock_guard lk(p->mu);
    n += p->running ? 1 : 0;
  }
  return n;
}

std::uint64_t core_audio_tap_internal::delivered_cycles() {
  output_snapshot();
  std::lock_guard lk(g_out_mu);
  return g_out.cycles;
}

}  // namespace tarvex::platform
