#pragma once
// The audio input and output layer: hosts, devices, supported configurations
// and streams with real-time data callbacks. Two hosts: real devices through
// RtAudio (ALSA, PulseAudio), and the scene's simulated devices. The active
// scene's "audio.backend" chooses (platform/scene.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/format.hpp"
#include "result.hpp"

namespace tarvex::audio_io {

struct BufferSizeRange {
  std::uint32_t min;
  std::uint32_t max;
  bool operator==(const BufferSizeRange&) const = default;
};
using BufferSize = std::optional<BufferSizeRange>;  // nullopt: unknown

struct SupportedStreamConfigRange {
  std::uint16_t channels;
  std::uint32_t min_sample_rate;
  std::uint32_t max_sample_rate;
  BufferSize buffer_size;
  SampleFormat sample_format;
  bool operator==(const SupportedStreamConfigRange&) const = default;
};

struct SupportedStreamConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  BufferSize buffer_size;
  SampleFormat sample_format;
  bool operator==(const SupportedStreamConfig&) const = default;
};

struct StreamConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::optional<std::uint32_t> buffer_frames;  // nullopt: the device's default
};

// Debug renderings for log lines.
std::string debug_string(const SupportedStreamConfigRange& r);
std::string debug_string(const SupportedStreamConfig& c);
std::string debug_string(SampleFormat f);

// One buffer of interleaved samples.
struct Data {
  void* data;
  std::size_t len;  // samples (frames × channels)
  SampleFormat format;
  template <class T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

struct InputCallbackInfo {
  std::uint64_t capture_ns;  // host clock: when the buffer's first frame was captured
};
struct OutputCallbackInfo {
  std::uint64_t playback_ns;  // host clock: when the buffer's first frame will play
};

using InputDataCallback = std::function<void(const Data&, const InputCallbackInfo&)>;
using OutputDataCallback = std::function<void(Data&, const OutputCallbackInfo&)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built stream. Destruction stops the device and releases both callbacks:
// once the destructor returns neither is running or called again.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
  virtual Result<void> pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const = 0;
  virtual Result<std::vector<SupportedStreamConfigRange>> supported_output_configs() const = 0;
  virtual Result<SupportedStreamConfig> default_input_config() const = 0;
  virtual Result<SupportedStreamConfig> default_output_config() const = 0;
  // The stream is built paused; play() starts it. When the sample rate differs
  // from the device's current nominal rate, building switches the device to
  // it and waits up to 1 s for the device to report the new rate.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                             InputDataCallback data, ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                              OutputDataCallback data, ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
};

// The host the active scene names.
std::shared_ptr<Host> default_host();

// The two hosts, also reachable directly.
std::shared_ptr<Host> simulated_host();
std::shared_ptr<Host> rtaudio_host(const std::string& api);  // api: "", "pulse", "alsa"

// What the simulated output devices played, for tests.
struct PlayedAudio {
  std::uint64_t stream_id;
  std::uint32_t device;
  SampleFormat format;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::vector<std::uint8_t> bytes;   // the first frames written, up to the scene's record limit
  std::uint64_t frames_played = 0;   // all frames the stream played
  std::uint64_t first_buffer_ns = 0; // host clock, 0 before the first buffer
  std::uint64_t last_buffer_ns = 0;
  std::uint64_t buffers = 0;
};
std::vector<PlayedAudio> simulated_played_audio();

}  // namespace tarvex::audio_io
