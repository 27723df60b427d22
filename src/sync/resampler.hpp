#pragma once
// Windowed-sinc sample-rate converter with fixed blocks.
//
// The kernel is a sinc of `sinc_len` taps under a Hann window, cut off at
// `f_cutoff` of the lower rate's Nyquist frequency. It is tabulated at
// `oversampling_factor` sub-sample phases between two input samples; the value
// at any phase is the linear interpolation between the two neighbouring tables.
//
// Output frame j is centred exactly on input frame j / ratio (no delay): the
// converter looks `sinc_len / 2` input frames ahead, so the first output
// frames see zeros before the start of the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace tarvex {

enum class ResamplerBlock {
  FixedOutput,  // every call returns exactly block_size frames; frames_needed varies
  FixedInput,   // every call takes exactly block_size frames; the output count varies
};

struct ResamplerSettings {
  double ratio = 1.0;  // output rate / input rate
  std::size_t block_size = 2048;
  ResamplerBlock block = ResamplerBlock::FixedOutput;
  std::size_t channels = 1;
  std::size_t sinc_len = 256;
  double f_cutoff = 0.95;
  std::size_t oversampling_factor = 128;
};

// The syncer's converter: source rate to 16 kHz, 2048 output frames per call.
ResamplerSettings fixed_output_settings(double ratio, std::size_t output_frames);
// 1024 (or other) input frames per call, as many output frames as they give.
ResamplerSettings fixed_input_settings(double ratio, std::size_t input_frames);

class BlockResampler {
 public:
  // Fails on settings it cannot use; the error says which.
  static Result<BlockResampler> create(const ResamplerSettings& settings);

  // Exactly the number of input frames (per channel) the next call must get.
  std::size_t frames_needed() const;
  // The most output frames one call can give (block_size with FixedOutput).
  std::size_t max_output_frames() const { return max_output_; }
  std::size_t channels() const { return settings_.channels; }
  const ResamplerSettings& settings() const { return settings_; }

  // One call: exactly frames_needed() frames in each of channels() lists.
  // On a wrong shape it fails and leaves the converter as it was.
  Result<std::vector<std::vector<float>>> resample_chunk(std::span<const std::span<const float>> input);
  Result<std::vector<std::vector<float>>> resample_chunk(const std::vector<std::vector<float>>& input);
  // The one-channel form.
  Result<std::vector<float>> resample_chunk(std::span<const float> input);

  // As resample_chunk, into caller buffers of at least max_output_frames()
  // each; returns the frames written per channel. Allocates nothing.
  Result<std::size_t> resample_chunk_into(std::span<const std::span<const float>> input,
                                          std::span<const std::span<float>> output);

 private:
  BlockResampler() = default;
  std::size_t output_count_for(std::size_t input_frames) const;
  void convolve(const float* buf, float* out, std::size_t count) const;
  void advance(std::size_t outputs, std::size_t inputs);

  ResamplerSettings settings_;
  std::size_t half_ = 0;     // sinc_len / 2
  std::size_t history_ = 0;  // input frames kept from one call to the next
  // One input-frame step per output frame, as the exact fraction step_num_ / step_den_.
  std::uint64_t step_num_ = 0;
  std::uint64_t step_den_ = 1;
  // Centre of the next output frame, in input frames from the first frame of
  // the next input block: pos_int_ + pos_rem_ / step_den_.
  std::int64_t pos_int_ = 0;
  std::uint64_t pos_rem_ = 0;
  std::size_t max_input_ = 0;
  std::size_t max_output_ = 0;
  // (oversampling_factor + 1) tables of sinc_len taps; table i is phase i / oversampling_factor.
  std::vector<float> tables_;
  // Per channel: history_ frames of earlier input followed by room for max_input_ frames.
  std::vector<std::vector<float>> buffers_;
};

inline Result<BlockResampler> block_resampler_new(const ResamplerSettings& settings) {
  return BlockResampler::create(settings);
}

}  // namespace tarvex
