#pragma once
// What a simulated device hears or plays: silence, a tone, noise or a WAV file,
// rendered as interleaved float frames at a chosen rate and channel count.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/scene.hpp"
#include "result.hpp"

namespace tarvex::audio_io {

class SignalGenerator {
 public:
  static Result<std::unique_ptr<SignalGenerator>> create(const platform::SignalSpec& spec, std::uint32_t sample_rate,
                                                         std::uint16_t channels);
  // Writes `frames` interleaved frames. False once a WAV signal with
  // "at_end": "stop" has ended (the frames after its end are zeros).
  bool read(float* out, std::size_t frames);
  bool ended() const { return ended_; }
  // A stream starting at `host_ns`: signals on the scene's clock move on to
  // what plays at that moment (never back); the others start where they are.
  void start_at(std::uint64_t host_ns);

 private:
  struct Channel;  // one rendered signal
  std::vector<std::shared_ptr<Channel>> per_channel_;  // by output channel
  std::uint16_t channels_ = 1;
  bool ended_ = false;
};

// A whole WAV file as interleaved floats, converted to `sample_rate` when it
// differs (libsamplerate). Channels keep the file's count.
struct LoadedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};
Result<LoadedAudio> load_wav(const std::filesystem::path& path, std::uint32_t sample_rate = 0);

}  // namespace tarvex::audio_io
