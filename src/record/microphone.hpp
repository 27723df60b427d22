#pragma once
// The default input device as a source of mono chunks.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "audio_io/io.hpp"
#include "channel.hpp"
#include "record/non_finite.hpp"
#include "record/recorder.hpp"
#include "record/validator.hpp"
#include "result.hpp"

namespace tarvex {

// One message of the chunk channel: a chunk, or the end-of-stream marker (nullopt).
using MicrophoneMessage = std::optional<AudioChunk>;

class MicrophoneRecorder final : public AudioRecorder {
 public:
  ~MicrophoneRecorder() override;
  ChunkRead read_chunk() override;
  void stop() override;

 private:
  friend Result<std::unique_ptr<MicrophoneRecorder>> microphone_recorder_new();
  MicrophoneRecorder() = default;

  Sender<MicrophoneMessage> sender_;
  Receiver<MicrophoneMessage> receiver_;
  ChunkTimestampValidator validator_ = ChunkTimestampValidator::standard();
  std::unique_ptr<audio_io::Stream> stream_;
  std::shared_ptr<std::atomic<bool>> running_;
  // Shared with the input callback, which replaces the samples; its WARN
  // comes when the recorder and the stream are both gone.
  std::shared_ptr<NonFiniteSamples> non_finite_;
  bool ended_ = false;  // end of stream was returned; every later read ends too
};

Result<std::unique_ptr<MicrophoneRecorder>> microphone_recorder_new();

// The configuration choice: the 32-bit float ranges ordered by channel count,
// then minimum rate (the device's order breaking ties); the first one at its
// maximum rate. Nullopt when no range is 32-bit float.
std::optional<audio_io::SupportedStreamConfig> choose_microphone_config(
    const std::vector<audio_io::SupportedStreamConfigRange>& ranges);

// One interleaved buffer averaged to mono (a copy when `channels` is 1).
std::vector<float> downmix_to_mono(const float* data, std::size_t len, std::uint16_t channels);

}  // namespace tarvex
