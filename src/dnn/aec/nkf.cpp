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
constexpr std::size_t kTaps = 4;  // the canceller's taps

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

// Sums of complex products, each product formed as std::complex<float> forms it
// (the same operations and rounding) as long as one of its parts is a number.
// When both parts are NaN the library instead rescues infinities, so a bin
// whose sum shows NaN in both parts is summed again with std::complex.
struct Sum {
  float re = 0.0f;
  float im = 0.0f;
};

inline void add_product(Sum& s, std::complex<float> a, std::complex<float> b) {
  s.re = s.re + (a.real() * b.real() - a.imag() * b.imag());
  s.im = s.im + (a.real() * b.imag() + a.imag() * b.real());
}

inline bool both_nan(const Sum& s) { return std::isnan(s.re) && std::isnan(s.im); }

[[gnu::noinline]] Sum exact_echo(const std::complex<float>* xh, const std::complex<float>* h) {
  std::complex<float> echo{};
  for (std::size_t j = 0; j < kTaps; ++j) echo += xh[j] * h[j];
  return {echo.real(), echo.imag()};
}

// The posterior estimate of one bin and its echo.
[[gnu::noinline]] Sum exact_update(const std::complex<float>* xh, const std::complex<float>* prior,
                                   std::complex<float>* post, const float* gain, std::complex<float> e) {
  for (std::size_t j = 0; j < kTaps; ++j) post[j] = prior[j] + std::complex<float>{gain[2 * j], gain[2 * j + 1]} * e;
  return exact_echo(xh, post);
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
  const std::size_t F = c.bins;

  analyse(c, c.reference_frame, reference, c.x_spectrum);
  analyse(c, c.microphone_frame, microphone, c.y_spectrum);

  // The bins' arrays are reached through locals: the stores into them could
  // otherwise alias the canceller's members and force every pointer to reload.
  const std::complex<float>* const X = c.x_spectrum.data();
  const std::complex<float>* const Y = c.y_spectrum.data();
  std::complex<float>* const history = c.x_history.data();
  std::complex<float>* const priors = c.h_prior.data();
  std::complex<float>* const posteriors = c.h_posterior.data();
  float* const features = c.features.data();
  for (std::size_t f = 0; f < F; ++f) {
    std::complex<float>* xh = history + f * kTaps;
    for (std::size_t j = 0; j + 1 < kTaps; ++j) xh[j] = xh[j + 1];
    xh[kTaps - 1] = X[f];

    std::complex<float>* prior = priors + f * kTaps;
    const std::complex<float>* post = posteriors + f * kTaps;
    float* feat = features + f * kFeatures * 2;
    Sum echo;
    for (std::size_t j = 0; j < kTaps; ++j) {
      feat[2 * (kTaps + 1 + j)] = post[j].real() - prior[j].real();
      feat[2 * (kTaps + 1 + j) + 1] = post[j].imag() - prior[j].imag();
      prior[j] = post[j];
      add_product(echo, xh[j], prior[j]);
      feat[2 * j] = xh[j].real();
      feat[2 * j + 1] = xh[j].imag();
    }
    if (both_nan(echo)) echo = exact_echo(xh, prior);
    feat[2 * kTaps] = Y[f].real() - echo.re;
    feat[2 * kTaps + 1] = Y[f].imag() - echo.im;
  }

  run_model(c);

  const float* const gains = c.kg.data();
  std::complex<float>* const cleaned = c.cleaned.data();
  for (std::size_t f = 0; f < F; ++f) {
    const std::complex<float>* xh = history + f * kTaps;
    const std::complex<float>* prior = priors + f * kTaps;
    std::complex<float>* post = posteriors + f * kTaps;
    const float* gain = gains + f * kTaps * 2;
    const float er = features[f * kFeatures * 2 + 2 * kTaps], ei = features[f * kFeatures * 2 + 2 * kTaps + 1];
    Sum echo;
    for (std::size_t j = 0; j < kTaps; ++j) {
      const float kr = gain[2 * j], ki = gain[2 * j + 1];
      post[j] = {prior[j].real() + (kr * er - ki * ei), prior[j].imag() + (kr * ei + ki * er)};
      add_product(echo, xh[j], post[j]);
    }
    // A gain or error product that came out NaN in both parts shows here too.
    if (both_nan(echo)) echo = exact_update(xh, prior, post, gain, {er, ei});
    cleaned[f] = {Y[f].real() - echo.re, Y[f].imag() - echo.im};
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
