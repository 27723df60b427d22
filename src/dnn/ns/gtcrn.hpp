#pragma once
// Noise suppression: 512-point root-Hann STFT frames at a 256-sample hop, each
// spectrum cleaned by the GTCRN-slot model with its caches, rebuilt by overlap-add.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "dnn/session.hpp"
#include "result.hpp"

namespace tarvex {

inline constexpr std::size_t GTCRN_FFT_SIZE = 512;
inline constexpr std::size_t GTCRN_HOP = 256;
inline constexpr std::size_t GTCRN_BINS = 257;

struct GtcrnDenoiser {
  std::vector<float> window;  // square root of the symmetric Hann window
  std::vector<float> frame;
  std::vector<float> windowed;  // FFT input scratch
  std::vector<std::complex<float>> spectrum;
  std::vector<float> mix;          // (1, 257, 1, 2)
  std::vector<float> conv_cache;   // (2, 1, 16, 16, 33)
  std::vector<float> tra_cache;    // (2, 3, 1, 1, 16)
  std::vector<float> inter_cache;  // (2, 1, 33, 16)
  // Where the model writes the next caches.
  std::vector<float> next_conv_cache, next_tra_cache, next_inter_cache;
  std::vector<float> enh;          // (1, 257, 1, 2) as the model returned it
  std::vector<std::complex<float>> enhanced;
  std::vector<std::complex<float>> synthesis_spectrum;
  std::vector<float> synthesis_frame;
  std::vector<float> overlap;
  dnn::ModelSession* session = nullptr;
};

// A suppressor on the built-in model; the model loads on the first hop.
Result<GtcrnDenoiser> gtcrn_denoiser_new();
// The same on another model of the same interface (tests use an identity model).
Result<GtcrnDenoiser> gtcrn_denoiser_with_session(dnn::ModelSession& session);

// input.size() must be a multiple of 256 and output at least as long (contract:
// aborts otherwise, as does any model or FFT failure). Output lags input by 512.
void gtcrn_process(GtcrnDenoiser& d, std::span<const float> input, std::span<float> output);

// Clears the frame, caches, synthesis and overlap so the next hop starts afresh.
void reset_model_caches(GtcrnDenoiser& d);

}  // namespace tarvex
