#include "dnn/aec/nkf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// The per-bin loops hold a bin's four taps as two pairs of complex numbers
// (re, im, re, im) and form each product as std::complex<float> forms it, with
// the same operations and rounding, as long as one of its parts is a number.
// When both parts are NaN the library instead rescues infinities, so a bin
// whose sum shows NaN in both parts is summed again with std::complex.
using Pair = float __attribute__((vector_size(16)));

inline Pair load_pair(const void* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_pair(void* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// a * b for both complex numbers: re = ar br - ai bi, im = ar bi + ai br.
inline Pair multiply(Pair a, Pair b) {
  const Pair t1 = a * __builtin_shufflevector(b, b, 0, 0, 2, 2);  // ar br, ai br
  const Pair swapped = __builtin_shufflevector(a, a, 1, 0, 3, 2);  // ai, ar
  const Pair t2 = swapped * __builtin_shufflevector(b, b, 1, 1, 3, 3);  // ai bi, ar bi
  return __builtin_shufflevector(t1 - t2, t1 + t2, 0, 5, 2, 7);
}

struct Sum {
  float re = 0.0f;
  float im = 0.0f;
};

inline bool both_nan(const Sum& s) { return std::isnan(s.re) && std::isnan(s.im); }

// (((0 + p0) + p1) + p2) + p3 in each part, taps 0 and 1 in `low`, 2 and 3 in `high`.
inline Sum sum_taps(Pair low, Pair high) {
  Pair s = Pair{0.0f, 0.0f, 0.0f, 0.0f} + low;
  s = s + __builtin_shufflevector(low, low, 2, 3, 2, 3);
  s = s + high;
  s = s + __builtin_shufflevector(high, high, 2, 3, 2, 3);
  return {s[0], s[1]};
}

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
  static_assert(kTaps == 4, "a bin's taps are two pairs");
  for (std::size_t f = 0; f < F; ++f) {
    std::complex<float>* xh = history + f * kTaps;
    // Taps 1 to 3 move to 0 to 2, and X comes in as tap 3.
    const Pair old_low = load_pair(xh), old_high = load_pair(xh + 2);
    const Pair x = {X[f].real(), X[f].imag(), 0.0f, 0.0f};
    const Pair low = __builtin_shufflevector(old_low, old_high, 2, 3, 4, 5);
    const Pair high = __builtin_shufflevector(old_high, x, 2, 3, 4, 5);
    store_pair(xh, low);
    store_pair(xh + 2, high);

    std::complex<float>* prior = priors + f * kTaps;
    const std::complex<float>* post = posteriors + f * kTaps;
    const Pair post_low = load_pair(post), post_high = load_pair(post + 2);
    float* feat = features + f * kFeatures * 2;
    store_pair(feat, low);
    store_pair(feat + 4, high);
    store_pair(feat + 2 * (kTaps + 1), post_low - load_pair(prior));
    store_pair(feat + 2 * (kTaps + 1) + 4, post_high - load_pair(prior + 2));
    store_pair(prior, post_low);
    store_pair(prior + 2, post_high);
    Sum echo = sum_taps(multiply(low, post_low), multiply(high, post_high));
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
    const Pair e = {er, ei, er, ei};
    const Pair post_low = load_pair(prior) + multiply(load_pair(gain), e);
    const Pair post_high = load_pair(prior + 2) + multiply(load_pair(gain + 4), e);
    store_pair(post, post_low);
    store_pair(post + 2, post_high);
    Sum echo = sum_taps(multiply(load_pair(xh), post_low), multiply(load_pair(xh + 2), post_high));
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
