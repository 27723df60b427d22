// The module's exported functions and its process-wide state.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch.hpp"
#include "record/system_tap/module_log.hpp"
#include "record/system_tap/recorder.hpp"
#include "record/system_tap/system_recorder_lib.hpp"

namespace {

using tarvex::system_tap::lib_info;
using tarvex::system_tap::Recorder;
using tarvex::system_tap::TapEvent;
using tarvex::system_tap::TapEventHook;

// The exports' state. Callers serialise their calls; the lock only keeps the
// state whole when they do not.
std::mutex g_mu;
std::shared_ptr<Recorder> g_recorder;
std::optional<std::string> g_last_error;

// Read on the module's queues at every delivery.
std::atomic<CTapEventCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};

std::shared_ptr<Recorder> current() {
  std::lock_guard lk(g_mu);
  return g_recorder;
}

void set_last_error(std::string text) {
  std::lock_guard lk(g_mu);
  g_last_error = std::move(text);
}

void deliver_end_of_stream() {
  void* context = g_context.load();
  if (auto cb = g_callback.load()) {
    CTapEvent event{nullptr, 0, 0, 0};
    cb(&event, context);
  }
}

void fill(CAudioStreamDescription* out, const tarvex::platform::AudioStreamBasicDescription& f) {
  out->sampleRate = f.mSampleRate;
  out->formatID = f.mFormatID;
  out->formatFlags = f.mFormatFlags;
  out->bytesPerPacket = f.mBytesPerPacket;
  out->framesPerPacket = f.mFramesPerPacket;
  out->bytesPerFrame = f.mBytesPerFrame;
  out->channelsPerFrame = f.mChannelsPerFrame;
  out->bitsPerChannel = f.mBitsPerChannel;
}

// Copies one of the recorder's stream formats to `out`; `what` names it in the error.
using FormatQuery = decltype(&Recorder::tap_format);
bool describe_format(CAudioStreamDescription* out, FormatQuery query, const char* what) {
  auto r = current();
  if (!r) {
    set_last_error("Recorder not initialized");
    return false;
  }
  if (!out) {
    set_last_error("Stream description pointer is null");
    return false;
  }
  auto f = ((*r).*query)();
  if (!f) {
    set_last_error(std::string("Failed to extract ") + what + ": " + f.error().text());
    return false;
  }
  fill(out, *f);
  return true;
}

void stop_with_messages(Recorder& r) {
  if (r.stop_capture()) lib_info("System audio recording stopped");
  else lib_info("System audio recording already stopped");
}

}  // namespace

namespace tarvex::system_tap {

void forget_callback() {
  g_callback.store(nullptr);
  g_context.store(nullptr);
  if (auto r = current()) r->set_hook(nullptr);
}

}  // namespace tarvex::system_tap

extern "C" {

bool recorder_init() {
  std::lock_guard lk(g_mu);
  if (g_recorder) return true;
  g_recorder = Recorder::create(&deliver_end_of_stream);
  g_last_error.reset();
  return true;
}

void recorder_set_callback(CTapEventCallback callback, void* context) {
  g_callback.store(callback);
  g_context.store(context);
  auto r = current();
  if (!r) return;
  lib_info("Setting tap event callback");
  r->set_hook(std::make_shared<const TapEventHook>([context](const TapEvent& e) {
    if (auto cb = g_callback.load()) {
      CTapEvent event{e.data.data(), static_cast<std::uint32_t>(e.data.size()), e.index, e.time};
      cb(&event, context);
    }
  }));
}

bool recorder_start() {
  auto r = current();
  if (!r) {
    set_last_error("Recorder not initialized");
    return false;
  }
  r->reset_event_index();
  auto done = tarvex::platform::dispatch_semaphore_create(0);
  auto ok = std::make_shared<std::atomic<bool>>(false);
  Recorder::post_start(r, r->recorder_queue(), [done, ok](bool outcome) {
    ok->store(outcome);
    tarvex::platform::dispatch_semaphore_signal(done);
  });
  tarvex::platform::dispatch_semaphore_wait(done, tarvex::platform::DISPATCH_TIME_FOREVER);
  if (ok->load()) return true;
  set_last_error(r->error_message().value_or("Unknown error during recording start"));
  return false;
}

bool recorder_get_aggregate_device_description(CAudioStreamDescription* out) {
  return describe_format(out, &Recorder::aggregate_device_format, "aggregate device format");
}

bool recorder_get_tap_description(CAudioStreamDescription* out) {
  return describe_format(out, &Recorder::tap_format, "tap format");
}

void recorder_stop() {
  if (auto r = current()) stop_with_messages(*r);
}

bool recorder_is_recording() {
  auto r = current();
  return r && r->is_recording();
}

char* recorder_get_error() {
  std::lock_guard lk(g_mu);
  if (!g_last_error) return nullptr;
  char* copy = static_cast<char*>(std::malloc(g_last_error->size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, g_last_error->c_str(), g_last_error->size() + 1);
  return copy;
}

void recorder_cleanup() {
  auto r = current();
  if (r) {
    stop_with_messages(*r);
    r->release();
  }
  g_callback.store(nullptr);
  g_context.store(nullptr);
  {
    std::lock_guard lk(g_mu);
    g_recorder.reset();
    g_last_error.reset();
  }
  // Work already queued may still hold the recorder and call the callback
  // with its context; the caller releases that context once this returns.
  if (r) r->drain_queues();
}

}  // extern "C"
