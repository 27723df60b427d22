#pragma once
// Replay source: a checkpoint's stereo FLAC, decoded whole into memory and
// handed out as two mono recorders (channel 0 microphone, channel 1 system).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "record/recorder.hpp"
#include "result.hpp"

namespace tarvex {

inline constexpr std::size_t kFileChunkFrames = 2048;

class FileRecorder final : public AudioRecorder {
 public:
  explicit FileRecorder(std::vector<AudioChunk> chunks) : chunks_(std::move(chunks)) {}
  // Never fails, never blocks.
  ChunkRead read_chunk() override;
  // Every later read_chunk returns end of stream.
  void stop() override { position_ = chunks_.size(); }

 private:
  std::vector<AudioChunk> chunks_;
  std::size_t position_ = 0;
};

struct StereoFlacRecorders {
  std::unique_ptr<FileRecorder> left;
  std::unique_ptr<FileRecorder> right;
  std::size_t chunk_count = 0;
};

// Chunks of 2048 frames that never span two FLAC frames. A decode error part
// way through ends the loading early (logged) without failing the call.
Result<StereoFlacRecorders> read_stereo_flac(const std::string& path);

}  // namespace tarvex
