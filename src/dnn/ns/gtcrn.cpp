#include "dnn/ns/gtcrn.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dnn/utils.hpp"
#include "fft.hpp"
#include "sync/snr.hpp"

namespace tarvex {

namespace {

constexpr std::size_t kConvCache = 2 * 1 * 16 * 16 * 33;
constexpr std::size_t kTraCache = 2 * 3 * 1 * 1 * 16;
constexpr std::size_t kInterCache = 2 * 1 * 33 * 16;

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }
void zero(std::vector<std::complex<float>>& v) { std::fill(v.begin(), v.end(), std::complex<float>{}); }

void run_model(GtcrnDenoiser& d) {
  const std::array<dnn::TensorInput, 4> inputs{
      dnn::float_input("mix", d.mix, {1, 257, 1, 2}),
      dnn::float_input("conv_cache", d.conv_cache, {2, 1, 16, 16, 33}),
      dnn::float_input("tra_cache", d.tra_cache, {2, 3, 1, 1, 16}),
      dnn::float_input("inter_cache", d.inter_cache, {2, 1, 33, 16}),
  };
  // The new caches go to the spare buffers, which then take the old ones' place.
  const std::array<dnn::TensorOutput, 4> outputs{
      dnn::float_output("enh", d.enh, {1, 257, 1, 2}),
      dnn::float_output("conv_cache_out", d.next_conv_cache, {2, 1, 16, 16, 33}),
      dnn::float_output("tra_cache_out", d.next_tra_cache, {2, 3, 1, 1, 16}),
      dnn::float_output("inter_cache_out", d.next_inter_cache, {2, 1, 33, 16}),
  };
  if (d.session->run_into(inputs, outputs)) {
    d.conv_cache.swap(d.next_conv_cache);
    d.tra_cache.swap(d.next_tra_cache);
    d.inter_cache.swap(d.next_inter_cache);
    return;
  }
  // The runtime could not fill our arrays: a plain run says why.
  auto ran = d.session->run(inputs, [&](const dnn::RunOutputs& out) -> Result<void> {
    dnn::copy_output(out, "conv_cache_out", {2, 1, 16, 16, 33}, d.conv_cache);
    dnn::copy_output(out, "tra_cache_out", {2, 3, 1, 1, 16}, d.tra_cache);
    dnn::copy_output(out, "inter_cache_out", {2, 1, 33, 16}, d.inter_cache);
    dnn::copy_output(out, "enh", {1, 257, 1, 2}, d.enh);
    return {};
  });
  if (!ran) abort_thread(fmt::format("Failed to run GTCRN model: {}", ran.error().message()));
}

}  // namespace

Result<GtcrnDenoiser> gtcrn_denoiser_with_session(dnn::ModelSession& session) {
  GtcrnDenoiser d;
  d.window = hann_window(GTCRN_FFT_SIZE, GTCRN_FFT_SIZE);
  for (auto& w : d.window) w = std::sqrt(w);
  d.frame.assign(GTCRN_FFT_SIZE, 0.0f);
  d.windowed.assign(GTCRN_FFT_SIZE, 0.0f);
  d.spectrum.assign(GTCRN_BINS, {});
  d.mix.assign(GTCRN_BINS * 2, 0.0f);
  d.conv_cache.assign(kConvCache, 0.0f);
  d.tra_cache.assign(kTraCache, 0.0f);
  d.inter_cache.assign(kInterCache, 0.0f);
  d.next_conv_cache.assign(kConvCache, 0.0f);
  d.next_tra_cache.assign(kTraCache, 0.0f);
  d.next_inter_cache.assign(kInterCache, 0.0f);
  d.enh.assign(GTCRN_BINS * 2, 0.0f);
  d.enhanced.assign(GTCRN_BINS, {});
  d.synthesis_spectrum.assign(GTCRN_BINS, {});
  d.synthesis_frame.assign(GTCRN_FFT_SIZE, 0.0f);
  d.overlap.assign(GTCRN_FFT_SIZE, 0.0f);
  d.session = &session;
  return d;
}

Result<GtcrnDenoiser> gtcrn_denoiser_new() { return gtcrn_denoiser_with_session(dnn::gtcrn_session()); }

void reset_model_caches(GtcrnDenoiser& d) {
  zero(d.frame);
  zero(d.spectrum);
  zero(d.conv_cache);
  zero(d.tra_cache);
  zero(d.inter_cache);
  zero(d.synthesis_spectrum);
  zero(d.synthesis_frame);
  zero(d.overlap);
}

void gtcrn_process(GtcrnDenoiser& d, std::span<const float> input, std::span<float> output) {
  dnn::assert_equal(input.size() % GTCRN_HOP, std::size_t{0}, "input length must be a multiple of 256");
  if (input.empty()) return;
  if (output.size() < input.size()) {
    abort_thread(fmt::format("gtcrn output of {} samples for {} input samples", output.size(), input.size()));
  }
  const float scale = 1.0f / static_cast<float>(GTCRN_FFT_SIZE);
  for (std::size_t at = 0; at < input.size(); at += GTCRN_HOP) {
    std::copy(d.frame.begin() + GTCRN_HOP, d.frame.end(), d.frame.begin());
    std::copy_n(input.begin() + at, GTCRN_HOP, d.frame.begin() + GTCRN_HOP);
    for (std::size_t i = 0; i < GTCRN_FFT_SIZE; ++i) d.windowed[i] = d.frame[i] * d.window[i];
    rfft_forward(d.windowed, d.spectrum);
    for (std::size_t k = 0; k < GTCRN_BINS; ++k) {
      d.mix[2 * k] = d.spectrum[k].real();
      d.mix[2 * k + 1] = d.spectrum[k].imag();
    }

    run_model(d);

    for (std::size_t k = 0; k < GTCRN_BINS; ++k) d.enhanced[k] = {d.enh[2 * k], d.enh[2 * k + 1]};
    d.synthesis_spectrum = d.enhanced;
    d.synthesis_spectrum[0].imag(0.0f);
    d.synthesis_spectrum[GTCRN_BINS - 1].imag(0.0f);
    rfft_inverse(d.synthesis_spectrum, d.synthesis_frame);
    for (std::size_t i = 0; i < GTCRN_FFT_SIZE; ++i) d.synthesis_frame[i] = d.synthesis_frame[i] * scale * d.window[i];

    std::copy_n(d.overlap.begin(), GTCRN_HOP, output.begin() + at);
    std::copy(d.overlap.begin() + GTCRN_HOP, d.overlap.end(), d.overlap.begin());
    std::fill(d.overlap.begin() + GTCRN_HOP, d.overlap.end(), 0.0f);
    for (std::size_t i = 0; i < GTCRN_FFT_SIZE; ++i) d.overlap[i] += d.synthesis_frame[i];
  }
}

}  // namespace tarvex
