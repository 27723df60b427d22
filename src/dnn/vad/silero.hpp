#pragma once
// Voice activity: the Silero VAD model run frame by frame, with each stream's
// recurrent state and sample context carried from block to block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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
  std::vector<float> next_state;     // where the model writes the next state
  std::vector<float> probabilities;  // (batch, 1), the model's last output
};

// A detector for `batch` streams; the model loads on the first inference.
Result<SileroVad> silero_vad_new(std::uint64_t batch);

// `samples` holds `rows` rows of N samples each, row-major, N a multiple of
// VAD_FRAME and rows equal to the batch (contract: aborts otherwise). Returns
// each row's mean speech probability over its N / VAD_FRAME frames, or the
// error of a failed model run.
Result<std::vector<float>> silero_vad_infer(SileroVad& vad, std::span<const float> samples, std::size_t rows);

// Both detectors' blocks at once: each frame is one model run for the rows of
// both, first's rows before second's. The rows never mix, so each detector ends
// with the state and figures that its own silero_vad_infer would give. Both
// detectors use one session and blocks of one length (contract: aborts
// otherwise). A failed run ends the call with its error, both detectors keeping
// what the frames before it gave them.
Result<std::pair<std::vector<float>, std::vector<float>>> silero_vad_infer_pair(SileroVad& first,
                                                                                std::span<const float> first_samples,
                                                                                std::size_t first_rows,
                                                                                SileroVad& second,
                                                                                std::span<const float> second_samples,
                                                                                std::size_t second_rows);

}  // namespace tarvex
