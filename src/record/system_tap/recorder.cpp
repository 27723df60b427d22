#include "record/system_tap/recorder.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/core_foundation.hpp"
#include "platform/foundation.hpp"
#include "platform/mach_time.hpp"
#include "record/system_tap/module_log.hpp"

namespace tarvex::system_tap {

using namespace tarvex::platform;

namespace {

constexpr AudioObjectPropertyAddress kDefaultSystemOutput{kAudioHardwarePropertyDefaultSystemOutputDevice,
                                                          kAudioObjectPropertyScopeGlobal,
                                                          kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kOutputStreamFormat{kAudioDevicePropertyStreamFormat,
                                                         kAudioObjectPropertyScopeOutput,
                                                         kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kOutputNominalRate{kAudioDevicePropertyNominalSampleRate,
                                                        kAudioObjectPropertyScopeOutput,
                                                        kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDeviceUID{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kTapFormat{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kOutputListened[] = {kOutputStreamFormat, kOutputNominalRate};

}  // namespace

Recorder::Recorder(std::function<void()> end_of_stream)
    : end_of_stream_(std::move(end_of_stream)),
      queue_(dispatch_queue_create("Recorder", DispatchQoS::UserInitiated)),
      recorder_queue_(dispatch_queue_create("Recorder.recorderQueue", DispatchQoS::Default)) {}

std::shared_ptr<Recorder> Recorder::create(std::function<void()> end_of_stream) {
  std::shared_ptr<Recorder> r(new Recorder(std::move(end_of_stream)));
  lib_info("Recorder init");
  {
    std::lock_guard lk(r->capture_mu_);
    r->setup_format_change_listener();
  }
  return r;
}

Recorder::~Recorder() = default;

void Recorder::set_error(std::optional<std::string> text) {
  std::lock_guard lk(state_mu_);
  error_message_ = std::move(text);
}

std::optional<std::string> Recorder::error_message() const {
  std::lock_guard lk(state_mu_);
  return error_message_;
}

void Recorder::set_hook(std::shared_ptr<const TapEventHook> hook) {
  std::lock_guard lk(state_mu_);
  tap_event_callback_ = std::move(hook);
}

void Recorder::setup_format_change_listener() {
  lib_info("Setting up format change listener");
  auto failed = [&](const CoreAudioError& e) {
    std::string text = "Failed to setup format change listener: " + e.text();
    lib_error(text);
    set_error(text);
  };
  auto device = read_object_id(kAudioObjectSystemObject, kDefaultSystemOutput);
  if (!device) return failed(device.error());
  system_output_device_id_ = *device;
  auto format = read_stream_format(*device, kOutputStreamFormat, "StreamFormat");
  if (!format) return failed(format.error());
  current_output_format_ = *format;
  if (system_output_device_id_ == kAudioObjectUnknown) return;

  format_change_callback_ = true;
  for (const auto& a : kOutputListened) {
    OSStatus st = AudioObjectAddPropertyListener(system_output_device_id_, &a, &Recorder::output_listener, this);
    if (st == noErr) lib_info("Format change listener added for " + address_text(a));
    else lib_error(fmt::format("Failed to add format change listener for {}: {}", address_text(a), st));
  }
  OSStatus st = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultOutput, &Recorder::output_listener, this);
  if (st == noErr) lib_info("Default device change listener added");
  else lib_error(fmt::format("Failed to add default device change listener: {}", st));
}

void Recorder::setup_aggregate_device_format_listener() {
  const AudioObjectID agg = aggregate_device_id_.load();
  if (agg == kAudioObjectUnknown) return;
  lib_info(fmt::format("Setting up aggregate device format listener for device {}", agg));
  aggregate_format_change_callback_ = true;
  OSStatus st = AudioObjectAddPropertyListener(agg, &kOutputStreamFormat, &Recorder::aggregate_listener, this);
  if (st == noErr) lib_info("Aggregate device format listener added");
  else lib_error(fmt::format("Failed to add aggregate device format listener: {}", st));
}

void Recorder::remove_listeners() {
  if (format_change_callback_) {
    for (const auto& a : kOutputListened) {
      OSStatus st =
          AudioObjectRemovePropertyListener(system_output_device_id_, &a, &Recorder::output_listener, this);
      if (st == noErr) lib_info("Format change listener removed for " + address_text(a));
      else lib_error(fmt::format("Failed to remove format change listener for {}: {}", address_text(a), st));
    }
    OSStatus st =
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultOutput, &Recorder::output_listener, this);
    if (st == noErr) lib_info("Default device change listener removed");
    else lib_error(fmt::format("Failed to remove default device change listener: {}", st));
  }
  remove_aggregate_listener();
  format_change_callback_ = false;
}

void Recorder::remove_aggregate_listener() {
  const AudioObjectID agg = aggregate_device_id_.load();
  if (aggregate_format_change_callback_ && agg != kAudioObjectUnknown) {
    OSStatus st = AudioObjectRemovePropertyListener(agg, &kOutputStreamFormat, &Recorder::aggregate_listener, this);
    if (st == noErr) lib_info("Aggregate device listener removed");
    else lib_error(fmt::format("Failed to remove aggregate device listener: {}", st));
  }
  aggregate_format_change_callback_ = false;
}

void Recorder::teardown() {
  const AudioObjectID agg = aggregate_device_id_.load();
  if (device_proc_id_ && agg != kAudioObjectUnknown) {
    if (OSStatus st = AudioDeviceStop(agg, *device_proc_id_); st != noErr)
      lib_error(fmt::format("Failed to stop aggregate device: {}", st));
    if (OSStatus st = AudioDeviceDestroyIOProcID(agg, *device_proc_id_); st != noErr)
      lib_error(fmt::format("Failed to destroy device I/O proc: {}", st));
    device_proc_id_.reset();
    // Cycles handed to the queue before the stop still run there; let them
    // finish, so none reaches the callback after the capture is torn down.
    dispatch_sync(queue_, [] {});
  }
  if (AudioObjectID tap = tap_id_.load(); tap != kAudioObjectUnknown) {
    if (OSStatus st = AudioHardwareDestroyProcessTap(tap); st != noErr)
      lib_error(fmt::format("Failed to destroy audio tap: {}", st));
    tap_id_.store(kAudioObjectUnknown);
  }
  if (agg != kAudioObjectUnknown) {
    if (OSStatus st = AudioHardwareDestroyAggregateDevice(agg); st != noErr)
      lib_error(fmt::format("Failed to destroy aggregate device: {}", st));
    aggregate_device_id_.store(kAudioObjectUnknown);
  }
  std::lock_guard lk(state_mu_);
  tap_stream_description_.reset();
}

void Recorder::post_start(const std::weak_ptr<Recorder>& recorder, const dispatch_queue_t& queue,
                          std::function<void(bool)> report) {
  dispatch_async(queue, [recorder, report = std::move(report)] {
    auto r = recorder.lock();
    if (!r) {
      report(false);
      return;
    }
    const bool ok = r->run_start();
    report(ok);
    if (ok) lib_info("System audio recording started");
  });
}

bool Recorder::run_start() {
  std::lock_guard lk(capture_mu_);
  bool ok = prepare_tap();
  if (!ok) lib_error("Failed to prepare tap");
  else ok = start_io_proc();
  if (!ok) {
    // Nothing of a failed start is left behind: a retry builds its own.
    remove_aggregate_listener();
    teardown();
    return false;
  }
  lib_info("Recording started");
  is_recording_.store(true);
  return true;
}

bool Recorder::prepare_tap() {
  auto description = CATapDescription::initStereoGlobalTapButExcludeProcesses({});
  description->setUUID(NSUUID::UUID());
  description->setMuteBehavior(CATapUnmuted);
  description->setMono(false);

  AudioObjectID tap = kAudioObjectUnknown;
  if (OSStatus st = AudioHardwareCreateProcessTap(description.get(), &tap); st != noErr) {
    std::string text = fmt::format("Process tap creation failed with error {}", st);
    lib_info(text);
    set_error(text);
    return false;
  }
  tap_id_.store(tap);

  auto read_failed = [&](const CoreAudioError& e) {
    std::string text = "Error reading device UID: " + e.text();
    lib_info(text);
    set_error(text);
    return false;
  };
  auto device = read_object_id(kAudioObjectSystemObject, kDefaultSystemOutput);
  if (!device) return read_failed(device.error());
  auto output_uid = read_string(*device, kDeviceUID);
  if (!output_uid) return read_failed(output_uid.error());
  const std::string aggregate_uid = NSUUID::UUID().UUIDString();

  CFPropertyList sub = CFPropertyList::object();
  sub[kAudioSubDeviceUIDKey] = *output_uid;
  CFPropertyList sub_tap = CFPropertyList::object();
  sub_tap[kAudioSubTapDriftCompensationKey] = true;
  sub_tap[kAudioSubTapUIDKey] = description->UUID().UUIDString();
  CFPropertyList dict = CFPropertyList::object();
  dict[kAudioAggregateDeviceNameKey] = fmt::format("Tap-{}", tap);
  dict[kAudioAggregateDeviceUIDKey] = aggregate_uid;
  dict[kAudioAggregateDeviceMainSubDeviceKey] = *output_uid;
  dict[kAudioAggregateDeviceIsPrivateKey] = true;
  dict[kAudioAggregateDeviceIsStackedKey] = false;
  dict[kAudioAggregateDeviceTapAutoStartKey] = true;
  dict[kAudioAggregateDeviceSubDeviceListKey] = CFPropertyList::array({sub});
  dict[kAudioAggregateDeviceTapListKey] = CFPropertyList::array({sub_tap});

  aggregate_device_id_.store(kAudioObjectUnknown);
  CFDictionaryRef ref = CFPropertyListCreate(std::move(dict));
  AudioObjectID aggregate = kAudioObjectUnknown;
  OSStatus st = AudioHardwareCreateAggregateDevice(ref, &aggregate);
  CFRelease(ref);
  if (st != noErr) {
    std::string text = fmt::format("Failed to create aggregate device: {}", st);
    lib_error(text);
    set_error(text);
    return false;
  }
  aggregate_device_id_.store(aggregate);
  lib_info(fmt::format("Created aggregate device #{}", aggregate));

  auto format = read_stream_format(tap, kTapFormat);
  if (!format) return read_failed(format.error());
  {
    std::lock_guard lk(state_mu_);
    tap_stream_description_ = *format;
  }
  lib_info("Tap Format: " + format_text(*format));
  setup_aggregate_device_format_listener();
  return true;
}

bool Recorder::start_io_proc() {
  set_error(std::nullopt);
  lib_info("Run tap!");
  const AudioObjectID aggregate = aggregate_device_id_.load();
  std::weak_ptr<Recorder> weak = weak_from_this();
  AudioDeviceIOBlock block = [weak](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* input_time,
                                    AudioBufferList*, const AudioTimeStamp*) {
    if (auto r = weak.lock()) r->handle_io(input, input_time);
  };
  AudioDeviceIOProcID proc = nullptr;
  if (OSStatus st = AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, queue_, std::move(block)); st != noErr) {
    std::string text = fmt::format("Failed to create device I/O proc: {}", st);
    lib_info(text);
    set_error(text);
    return false;
  }
  device_proc_id_ = proc;
  if (OSStatus st = AudioDeviceStart(aggregate, proc); st != noErr) {
    std::string text = fmt::format("Failed to start audio device: {}", st);
    lib_info(text);
    set_error(text);
    return false;
  }
  return true;
}

bool Recorder::stop_capture() {
  std::lock_guard lk(capture_mu_);
  if (!is_recording_.load()) return false;
  is_recording_.store(false);
  remove_listeners();
  teardown();
  return true;
}

void Recorder::release() {
  std::lock_guard lk(capture_mu_);
  if (is_recording_.load()) {
    is_recording_.store(false);
    remove_listeners();
    teardown();
  } else {
    lib_info("Recorder is not recording, skipping invalidate");
  }
  // Their client data is this object.
  remove_listeners();
}

void Recorder::drain_queues() {
  dispatch_sync(recorder_queue_, [] {});
  dispatch_sync(queue_, [] {});
}

CoreAudioResult<AudioStreamBasicDescription> Recorder::aggregate_device_format() {
  const AudioObjectID agg = aggregate_device_id_.load();
  UInt32 size = 0;
  if (OSStatus st = AudioObjectGetPropertyDataSize(agg, &kOutputStreamFormat, 0, nullptr, &size); st != noErr) {
    lib_error(fmt::format("Failed to get aggregate device format data size: {}, falling back to tap format", st));
    return std::unexpected(CoreAudioError{CoreAudioError::Kind::PropertyDataSizeError, "StreamFormat", st});
  }
  AudioStreamBasicDescription f{};
  UInt32 io = sizeof f;
  if (OSStatus st = AudioObjectGetPropertyData(agg, &kOutputStreamFormat, 0, nullptr, &io, &f); st != noErr) {
    lib_error(fmt::format("Failed to read aggregate device format: {}, falling back to tap format", st));
    return std::unexpected(CoreAudioError{CoreAudioError::Kind::PropertyReadError, "StreamFormat", st});
  }
  lib_info("Aggregate device format: " + format_text(f));
  return f;
}

CoreAudioResult<AudioStreamBasicDescription> Recorder::tap_format() { return read_stream_format(tap_id_.load(), kTapFormat); }

void Recorder::handle_io(const AudioBufferList* input, const AudioTimeStamp* input_time) {
  std::shared_ptr<const TapEventHook> hook;
  {
    std::lock_guard lk(state_mu_);
    if (!tap_stream_description_) return;
    hook = tap_event_callback_;
  }
  std::vector<std::uint8_t> block;
  const UInt32 buffers = input ? input->mNumberBuffers : 0;
  for (UInt32 i = 0; i < buffers; ++i) {
    const AudioBuffer& b = input->mBuffers[i];
    if (!b.mData) {
      lib_error(fmt::format("No audio data available in buffer {}", i));
      continue;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(b.mData);
    block.insert(block.end(), bytes, bytes + b.mDataByteSize);
  }
  if (block.empty()) {
    lib_error("No valid audio data in any buffer");
    return;
  }
  mach_timebase_info_data_t tb{};
  if (mach_timebase_info(&tb) != KERN_SUCCESS || tb.denom == 0) tb = {1, 1};
  const std::uint64_t host = input_time ? input_time->mHostTime : 0;
  const std::uint64_t time = host * tb.numer / tb.denom;
  const auto index = static_cast<std::uint64_t>(tap_event_index_.load());
  if (hook && *hook) (*hook)(TapEvent{std::move(block), index, time});
  tap_event_index_.fetch_add(1);
}

void Recorder::post_format_change() {
  std::weak_ptr<Recorder> weak = weak_from_this();
  dispatch_async(recorder_queue_, [weak] {
    if (auto r = weak.lock()) r->handle_format_change();
  });
}

void Recorder::handle_format_change() {
  lib_info("handleFormatChange - Format changed, stopping recording");
  if (!stop_capture()) return;
  end_of_stream_();
  lib_info("Recording stopped due to format change, empty data sent to callback");
}

OSStatus Recorder::output_listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                   void* client) {
  auto* r = static_cast<Recorder*>(client);
  if (object == r->aggregate_device_id_.load()) {
    lib_info("Skipping format change listener for self device");
    return noErr;
  }
  for (UInt32 i = 0; i < count; ++i)
    lib_info(fmt::format("Property changed: {} on device {}", address_text(addresses[i]), object));
  r->post_format_change();
  return noErr;
}

OSStatus Recorder::aggregate_listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client) {
  auto* r = static_cast<Recorder*>(client);
  if (object == r->aggregate_device_id_.load()) {
    lib_info("Skipping format change listener for self device");
    return noErr;
  }
  lib_info(fmt::format("Aggregate device format changed on device {}", object));
  r->post_format_change();
  return noErr;
}

}  // namespace tarvex::system_tap
