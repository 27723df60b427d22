#pragma once
// Voice activity: the Silero VAD model run frame by frame, with each stream's
// recurrent state and sample context carried from block to block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dnn/session.hpp"
#include "result.hpp"

namespace tarvex {

inline constexpr std::size_t VAD_FRAME = 512;
inline constexpr std::size_t VAD_CONTEXT = 64;

struct SileroVad {
  std::uint64_t batch = 0;
  std::vector<float> context;  // (batch, VAD_CONTEXT): each row's last samples of the previous frame
  std::vector<float> state;    // (2, batch, 128): the model's recurrent state
  std::int64_t sample_rate = 16000;
  dnn::ModelSession* session = nullptr;
  std::vector<float> input;  // (batch, VAD_CONTEXT + VAD_FRAME) scratch
};

// A detector for `batch` streams; the model loads on the first inference.
Result<SileroVad> silero_vad_new(std::uint64_t batch);

// `samples` holds `rows` rows of N samples each, row-major, N a multiple of
// VAD_FRAME and rows equal to the batch (contract: aborts otherwise). Returns
// each row's mean speech probability over its N / VAD_FRAME frames, or the
// error of a failed model run.
Result<std::vector<float>> silero_vad_infer(SileroVad& vad, std::span<const float> samples, std::size_t rows);

}  // namespace tarvex
