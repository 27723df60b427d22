#pragma once
// The block every capture source hands out, and the interface of a source.
#include <cstdint>
#include <variant>
#include <vector>

#include "result.hpp"

namespace tarvex {

struct AudioChunk {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  std::uint64_t index = 0;     // 0 for a source's first chunk, then +1
  std::uint64_t timestamp_ns = 0;
  std::uint32_t sample_rate = 0;
};

struct EndOfStream {};

// A chunk, the end of the stream (every later call ends too), or an error.
using ChunkRead = std::variant<AudioChunk, EndOfStream, Error>;

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // Blocks until the next chunk is available.
  virtual ChunkRead read_chunk() = 0;
  // Asks the source to stop; never fails (failures are logged inside).
  virtual void stop() = 0;
};

}  // namespace tarvex
