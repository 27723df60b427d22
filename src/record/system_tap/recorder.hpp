#pragma once
// The capture object behind the module's exports: the process tap, its
// aggregate device, the I/O block on the "Recorder" queue, the start work and
// format-change handling on "Recorder.recorderQueue", and the listeners.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.hpp"
#include "platform/core_audio_tap.hpp"
#include "platform/dispatch.hpp"
#include "record/system_tap/core_audio_text.hpp"

namespace tarvex::system_tap {

// One captured block as the I/O side hands it to the recorder's event hook.
struct TapEvent {
  std::vector<std::uint8_t> data;
  std::uint64_t index = 0;
  std::uint64_t time = 0;
};
using TapEventHook = std::function<void(const TapEvent&)>;

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Creates the queues and installs the output-device listeners.
  // `end_of_stream` delivers the empty event after a format change.
  static std::shared_ptr<Recorder> create(std::function<void()> end_of_stream);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void set_hook(std::shared_ptr<const TapEventHook> hook);
  void reset_event_index() { tap_event_index_.store(0); }

  // Posts the start to `queue`, holding the recorder weakly, and calls
  // `report` with the outcome exactly once, also when the recorder is gone.
  static void post_start(const std::weak_ptr<Recorder>& recorder, const platform::dispatch_queue_t& queue,
                         std::function<void(bool)> report);

  // Stops a running capture: clears the recording flag, removes the listeners
  // and tears down. False when nothing was recording.
  bool stop_capture();
  // The release step of clean-up: what stop_capture does when still
  // recording, and the removal of every listener still installed.
  void release();
  // Returns once the work already on both queues has run.
  void drain_queues();

  CoreAudioResult<platform::AudioStreamBasicDescription> aggregate_device_format();
  CoreAudioResult<platform::AudioStreamBasicDescription> tap_format();

  bool is_recording() const { return is_recording_.load(); }
  std::optional<std::string> error_message() const;
  platform::AudioObjectID tap_id() const { return tap_id_.load(); }
  platform::AudioObjectID aggregate_device_id() const { return aggregate_device_id_.load(); }
  const platform::dispatch_queue_t& recorder_queue() const { return recorder_queue_; }
  const platform::dispatch_queue_t& io_queue() const { return queue_; }

  // The I/O block's body (on the "Recorder" queue).
  void handle_io(const platform::AudioBufferList* input, const platform::AudioTimeStamp* input_time);
  // On "Recorder.recorderQueue".
  void handle_format_change();

 private:
  explicit Recorder(std::function<void()> end_of_stream);

  bool run_start();
  bool prepare_tap();
  bool start_io_proc();
  void setup_format_change_listener();
  void setup_aggregate_device_format_listener();
  void remove_listeners();
  void remove_aggregate_listener();
  void teardown();
  void post_format_change();
  void set_error(std::optional<std::string> text);

  static platform::OSStatus output_listener(platform::AudioObjectID object, platform::UInt32 count,
                                            const platform::AudioObjectPropertyAddress* addresses, void* client);
  static platform::OSStatus aggregate_listener(platform::AudioObjectID object, platform::UInt32 count,
                                               const platform::AudioObjectPropertyAddress* addresses, void* client);

  const std::function<void()> end_of_stream_;
  platform::dispatch_queue_t queue_;           // "Recorder": the I/O block
  platform::dispatch_queue_t recorder_queue_;  // "Recorder.recorderQueue": start work, format changes

  // Read by the listeners on the notification thread and by the exports.
  std::atomic<bool> is_recording_{false};
  std::atomic<platform::AudioObjectID> tap_id_{0};
  std::atomic<platform::AudioObjectID> aggregate_device_id_{0};
  std::atomic<std::int64_t> tap_event_index_{0};

  // The start work, stop and release: on the caller's thread or on
  // recorderQueue, never at the same time.
  std::mutex capture_mu_;
  std::optional<platform::AudioDeviceIOProcID> device_proc_id_;
  platform::AudioObjectID system_output_device_id_ = 0;
  std::optional<platform::AudioStreamBasicDescription> current_output_format_;
  bool format_change_callback_ = false;
  bool aggregate_format_change_callback_ = false;

  // Read by the I/O block.
  mutable std::mutex state_mu_;
  std::shared_ptr<const TapEventHook> tap_event_callback_;
  std::optional<platform::AudioStreamBasicDescription> tap_stream_description_;
  std::optional<std::string> error_message_;
};

}  // namespace tarvex::system_tap
