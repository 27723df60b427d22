#include "dnn/aec/nkf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dnn/utils.hpp"
#include "fft.hpp"
#include "logging.hpp"

namespace tarvex {

namespace {

constexpr const char* kTarget = "tarvex_recorder::dnn::aec::nkf";
constexpr std::size_t kFeatures = 9;

void zero(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }
void zero(std::vector<std::complex<float>>& v) { std::fill(v.begin(), v.end(), std::complex<float>{}); }

void reset_state(NkfEchoCanceller& c) {
  zero(c.gru_state);
  zero(c.reference_frame);
  zero(c.microphone_frame);
  zero(c.x_spectrum);
  zero(c.y_spectrum);
  zero(c.x_history);
  zero(c.h_prior);
  zero(c.h_posterior);
  zero(c.synthesis_frame);
  zero(c.overlap);
}

void analyse(NkfEchoCanceller& c, std::vector<float>& frame, std::span<const float> hop,
             std::vector<std::complex<float>>& spectrum) {
  std::copy(frame.begin() + static_cast<std::ptrdiff_t>(c.hop_size), frame.end(), frame.begin());
  std::copy(hop.begin(), hop.end(), frame.end() - static_cast<std::ptrdiff_t>(c.hop_size));
  for (std::size_t i = 0; i < c.fft_size; ++i) c.windowed[i] = frame[i] * c.window[i];
  rfft_forward(c.windowed, spectrum);
}

void run_model(NkfEchoCanceller& c) {
  const auto F = static_cast<std::int64_t>(c.bins);
  const auto L = static_cast<std::int64_t>(c.taps);
  const auto H = static_cast<std::int64_t>(c.hidden_size);
  const std::array<dnn::TensorInput, 2> inputs{
      dnn::float_input("x", c.features, {1, F, static_cast<std::int64_t>(kFeatures), 2}),
      dnn::float_input("h0", c.gru_state, {1, F, H, L}),
  };
  // The new state goes to the spare buffer, which then takes the old one's place.
  const std::array<dnn::TensorOutput, 2> outputs{
      dnn::float_output("kg", c.kg, {1, F, L, 2}),
      dnn::float_output("h", c.next_gru_state, {1, F, H, L}),
  };
  if (c.session->run_into(inputs, outputs)) {
    c.gru_state.swap(c.next_gru_state);
    return;
  }
  // The runtime could not fill our arrays: a plain run says why.
  auto ran = c.session->run(inputs, [&](const dnn::RunOutputs& out) -> Result<void> {
    dnn::copy_output(out, "kg", {1, F, L, 2}, c.kg);
    dnn::copy_output(out, "h", {1, F, H, L}, c.gru_state);
    return {};
  });
  if (!ran) abort_thread(fmt::format("Failed to run NKF model: {}", ran.error().message()));
}

}  // namespace

NkfEchoCanceller nkf_echo_canceller_with_session(dnn::ModelSession& session) {
  NkfEchoCanceller c;
  const std::size_t F = c.bins, L = c.taps;
  c.window.resize(c.fft_size);
  for (std::size_t i = 0; i < c.fft_size; ++i) {
    const float s = std::sin(std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(c.fft_size - 1));
    c.window[i] = s * s;
  }
  c.gru_state.assign(F * c.hidden_size * L, 0.0f);
  c.next_gru_state.assign(c.gru_state.size(), 0.0f);
  c.reference_frame.assign(c.fft_size, 0.0f);
  c.microphone_frame.assign(c.fft_size, 0.0f);
  c.windowed.assign(c.fft_size, 0.0f);
  c.x_spectrum.assign(F, {});
  c.y_spectrum.assign(F, {});
  c.x_history.assign(F * L, {});
  c.h_prior.assign(F * L, {});
  c.h_posterior.assign(F * L, {});
  c.features.assign(F * kFeatures * 2, 0.0f);
  c.kg.assign(F * L * 2, 0.0f);
  c.cleaned.assign(F, {});
  c.synthesis_frame.assign(c.fft_size, 0.0f);
  c.overlap.assign(c.fft_size, 0.0f);
  c.x_buffer.reserve(c.max_samples);
  c.y_buffer.reserve(c.max_samples);
  c.session = &session;
  return c;
}

NkfEchoCanceller nkf_echo_canceller_new() { return nkf_echo_canceller_with_session(dnn::nkf_session()); }

void nkf_infer(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
               std::optional<std::span<float>> output) {
  dnn::assert_equal(reference.size(), c.hop_size);
  dnn::assert_equal(microphone.size(), c.hop_size);
  const std::size_t F = c.bins, L = c.taps;

  analyse(c, c.reference_frame, reference, c.x_spectrum);
  analyse(c, c.microphone_frame, microphone, c.y_spectrum);

  for (std::size_t f = 0; f < F; ++f) {
    std::complex<float>* xh = &c.x_history[f * L];
    std::copy(xh + 1, xh + L, xh);
    xh[L - 1] = c.x_spectrum[f];

    std::complex<float>* prior = &c.h_prior[f * L];
    const std::complex<float>* post = &c.h_posterior[f * L];
    float* feat = &c.features[f * kFeatures * 2];
    std::complex<float> echo{};
    for (std::size_t j = 0; j < L; ++j) {
      const std::complex<float> dh = post[j] - prior[j];
      prior[j] = post[j];
      echo += xh[j] * prior[j];
      feat[2 * j] = xh[j].real();
      feat[2 * j + 1] = xh[j].imag();
      feat[2 * (L + 1 + j)] = dh.real();
      feat[2 * (L + 1 + j) + 1] = dh.imag();
    }
    const std::complex<float> e = c.y_spectrum[f] - echo;
    feat[2 * L] = e.real();
    feat[2 * L + 1] = e.imag();
  }

  run_model(c);

  for (std::size_t f = 0; f < F; ++f) {
    const std::complex<float>* xh = &c.x_history[f * L];
    const std::complex<float>* prior = &c.h_prior[f * L];
    std::complex<float>* post = &c.h_posterior[f * L];
    const float* feat = &c.features[f * kFeatures * 2];
    const std::complex<float> e{feat[2 * L], feat[2 * L + 1]};
    std::complex<float> echo{};
    for (std::size_t j = 0; j < L; ++j) {
      const std::complex<float> k{c.kg[(f * L + j) * 2], c.kg[(f * L + j) * 2 + 1]};
      post[j] = prior[j] + k * e;
      echo += xh[j] * post[j];
    }
    c.cleaned[f] = c.y_spectrum[f] - echo;
  }
  c.cleaned[0].imag(0.0f);
  c.cleaned[F - 1].imag(0.0f);
  rfft_inverse(c.cleaned, c.synthesis_frame);
  const float scale = 1.0f / static_cast<float>(c.fft_size);
  for (std::size_t i = 0; i < c.fft_size; ++i) c.synthesis_frame[i] = c.synthesis_frame[i] * scale * c.window[i];

  if (output) {
    dnn::assert_equal(output->size(), c.hop_size);
    std::copy_n(c.overlap.begin(), c.hop_size, output->begin());
  }
  std::copy(c.overlap.begin() + static_cast<std::ptrdiff_t>(c.hop_size), c.overlap.end(), c.overlap.begin());
  std::fill(c.overlap.end() - static_cast<std::ptrdiff_t>(c.hop_size), c.overlap.end(), 0.0f);
  for (std::size_t i = 0; i < c.fft_size; ++i) c.overlap[i] += c.synthesis_frame[i];
}

void nkf_process(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
                 std::span<float> output) {
  dnn::assert_equal(reference.size(), microphone.size());
  dnn::assert_equal(reference.size() % c.hop_size, std::size_t{0});
  if (reference.empty()) return;
  if (output.size() < reference.size()) {
    abort_thread(fmt::format("nkf output of {} samples for {} input samples", output.size(), reference.size()));
  }
  for (std::size_t at = 0; at < reference.size(); at += c.hop_size) {
    if (c.x_buffer.size() >= c.max_samples) {
      if (c.x_buffer.size() != c.max_samples) {
        abort_thread("assertion failed: self.x_buffer.len() == self.max_samples");
      }
      TLOG_DEBUG(kTarget, "Resetting NKF state");
      reset_state(c);
      for (std::size_t from = c.x_buffer.size() - c.replay_samples; from < c.x_buffer.size(); from += c.hop_size) {
        nkf_infer(c, std::span<const float>(c.x_buffer).subspan(from, c.hop_size),
                  std::span<const float>(c.y_buffer).subspan(from, c.hop_size), std::nullopt);
      }
      c.x_buffer.clear();
      c.y_buffer.clear();
    }
    const auto ref = reference.subspan(at, c.hop_size);
    const auto mic = microphone.subspan(at, c.hop_size);
    nkf_infer(c, ref, mic, output.subspan(at, c.hop_size));
    c.x_buffer.insert(c.x_buffer.end(), ref.begin(), ref.end());
    c.y_buffer.insert(c.y_buffer.end(), mic.begin(), mic.end());
  }
}

}  // namespace tarvex
