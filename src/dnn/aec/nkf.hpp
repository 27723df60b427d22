#pragma once
// Echo cancellation: a four-tap adaptive filter per bin of a 1024-point STFT
// (hop 256), whose correction gain comes from the NKF-slot model frame by frame.
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dnn/session.hpp"
#include "result.hpp"

namespace tarvex {

struct NkfEchoCanceller {
  std::size_t fft_size = 1024;
  std::size_t hop_size = 256;
  std::size_t bins = 513;
  std::size_t taps = 4;
  std::size_t hidden_size = 18;
  std::vector<float> window;  // w[i] = sin^2(pi i / 1023)
  std::vector<float> gru_state;  // (513, 18, 4), sent as h0
  std::vector<float> next_gru_state;  // where the model writes the next h0
  std::vector<float> reference_frame;
  std::vector<float> microphone_frame;
  std::vector<float> windowed;  // FFT input scratch
  std::vector<std::complex<float>> x_spectrum;  // X
  std::vector<std::complex<float>> y_spectrum;  // Y
  std::vector<std::complex<float>> x_history;   // (513, 4), oldest in column 0
  std::vector<std::complex<float>> h_prior;     // (513, 4)
  std::vector<std::complex<float>> h_posterior; // (513, 4)
  std::vector<float> features;  // model input x, (1, 513, 9, 2)
  std::vector<float> kg;        // model output kg, (1, 513, 4, 2)
  std::vector<std::complex<float>> cleaned;  // S
  std::vector<float> synthesis_frame;
  std::vector<float> overlap;
  std::vector<float> x_buffer;  // reference samples since the last reset
  std::vector<float> y_buffer;  // microphone samples since the last reset
  std::size_t max_samples = 16384;
  std::size_t replay_samples = 8192;
  dnn::ModelSession* session = nullptr;
};

// A canceller on the built-in model; the model loads on the first frame.
NkfEchoCanceller nkf_echo_canceller_new();
// The same on another model of the same interface (tests use a zero-gain model).
NkfEchoCanceller nkf_echo_canceller_with_session(dnn::ModelSession& session);

// Both blocks of one length, a multiple of 256, and the output at least as long
// (contract: aborts otherwise, as does any model or FFT failure). The output is
// the echo-cancelled microphone, 1024 samples late.
void nkf_process(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
                 std::span<float> output);

// One frame step on 256-sample hops; without an output it only updates the state.
void nkf_infer(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
               std::optional<std::span<float>> output);

}  // namespace tarvex
