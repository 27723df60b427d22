#pragma once
// The system-audio capture source: drives the capture module
// (record/system_tap), settles the format of its raw blocks on the first two
// packets, and hands them out as validated mono chunks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "record/recorder.hpp"
#include "record/system_tap/system_recorder_lib.hpp"
#include "record/validator.hpp"
#include "result.hpp"
#include "thread.hpp"

namespace tarvex {

// How long the white noise plays at most while the tap comes up.
inline constexpr std::uint64_t WHITE_NOISE_MAX_MS = 5000;

// The recorder's copy of the module's CAudioStreamDescription.
struct AudioStreamDescription {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;

  static constexpr std::uint32_t kFlagFloat = 1;
  static constexpr std::uint32_t kFlagSignedInteger = 4;
  static constexpr std::uint32_t kFlagNonInterleaved = 32;

  static AudioStreamDescription from(const CAudioStreamDescription& d);
  bool is_float() const { return (format_flags & kFlagFloat) != 0; }
  bool is_signed() const { return (format_flags & kFlagSignedInteger) != 0; }
  bool is_non_interleaved() const { return (format_flags & kFlagNonInterleaved) != 0; }
  // "AudioStreamDescription { sample_rate: 48000.0, format_id: ..., ... }"
  std::string debug_string() const;
  bool operator==(const AudioStreamDescription&) const = default;
};

// One captured block as it travels from the module's callback to the reader.
struct TapMessage {
  std::vector<std::uint8_t> data;
  std::uint64_t index = 0;
  std::uint64_t time = 0;  // ns, host clock
};
// An absent message is the end-of-stream marker.
using TapItem = std::optional<TapMessage>;

// A lock whose guard may be released on another thread than the one that
// took it: a recorder may be dropped elsewhere than where it was built. A
// guard released while its thread unwinds from an abort poisons the lock, and
// every later lock() aborts the calling thread.
class SystemRecorderLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release(std::uncaught_exceptions() > exceptions_);
    }

   private:
    friend class SystemRecorderLock;
    explicit Guard(SystemRecorderLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    SystemRecorderLock* lock_;
    int exceptions_;
  };

  // Waits as long as another guard is held.
  Guard lock();
  // The guard when no other is held, at once.
  std::optional<Guard> try_lock();
  // Waits like lock(), asking `cancelled` every `poll` while another guard is
  // held; nothing when it answers true.
  std::optional<Guard> lock_unless(const std::function<bool()>& cancelled, std::chrono::milliseconds poll);

 private:
  void release(bool poison);
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool poisoned_ = false;
};

// Serialises every system-audio recorder of the process: the module keeps
// one capture object, so a recorder holds this from before it initialises
// the module until it is dropped.
extern SystemRecorderLock SYSTEM_RECORDER_LOCK;

class SystemRecorder final : public AudioRecorder {
 public:
  ~SystemRecorder() override;  // drop_system_recorder
  ChunkRead read_chunk() override;  // system_read_chunk
  void stop() override;            // system_stop

  // Absent until the first packets have been accepted with a description.
  const std::optional<AudioStreamDescription>& stream_description() const { return stream_description_; }

 private:
  friend Result<std::unique_ptr<SystemRecorder>> system_recorder_new();
  friend Result<std::unique_ptr<SystemRecorder>> system_recorder_new(SystemRecorderLock::Guard held);
  // The start once the lock is held.
  static Result<std::unique_ptr<SystemRecorder>> start(SystemRecorderLock::Guard guard);
  explicit SystemRecorder(SystemRecorderLock::Guard guard) : module_guard_(std::move(guard)) {}

  // What receive_tap_message gives: a message, the end of stream, or an error.
  using Received = std::variant<TapMessage, EndOfStream, Error>;
  Received receive_tap_message();
  ChunkRead settle_and_read();

  std::optional<AudioStreamDescription> stream_description_;
  // Set when settling found no description that fits: later reads decode
  // with it instead of settling again, and it becomes the stream's
  // description once a chunk passes the validator.
  std::optional<AudioStreamDescription> fallback_description_;
  Receiver<TapItem> tap_receiver_;
  ChunkTimestampValidator validator_ = ChunkTimestampValidator::standard();
  std::unique_ptr<Sender<TapItem>> callback_context_;
  std::shared_ptr<std::atomic<bool>> running_;
  bool ended_ = false;  // end of stream was returned; every later read ends too
  std::uint64_t non_finite_ = 0;  // samples of the chunks handed out, replaced by 0
  std::optional<SystemRecorderLock::Guard> module_guard_;
};

// Starts the capture (and the white noise that plays while the tap comes up).
// Waits while another SystemRecorder exists in the process.
Result<std::unique_ptr<SystemRecorder>> system_recorder_new();
// The same with SYSTEM_RECORDER_LOCK already held by the caller, who may have
// waited for it before building anything else that must start with the tap.
Result<std::unique_ptr<SystemRecorder>> system_recorder_new(SystemRecorderLock::Guard held);

// The module's event callback; `context` is the recorder's boxed sender.
void tap_event_callback(const CTapEvent* event, void* context);

// Decodes a block (little-endian) by the description's sample format and
// averages its channels to mono.
Result<AudioChunk> convert_tap_audio(const std::optional<AudioStreamDescription>& description,
                                     const TapMessage& message);

// Finds the sample rate and channel count that fit a packet of `raw_bytes`
// bytes spanning `later_ns` − `earlier_ns`, and applies them to `description`.
Result<std::pair<std::uint32_t, std::uint32_t>> correct_stream_description(AudioStreamDescription& description,
                                                                          std::size_t raw_bytes, std::uint64_t later_ns,
                                                                          std::uint64_t earlier_ns);

// The detached white-noise thread's body: plays white noise on the default
// output device while `running` holds and less than `max_ms` has passed.
Result<void> white_noise_thread_run(std::shared_ptr<std::atomic<bool>> running, std::uint64_t max_ms);

// The module's error text for a failed call ("Unknown error" when it has
// none), with invalid UTF-8 replaced.
std::string take_module_error();

}  // namespace tarvex
