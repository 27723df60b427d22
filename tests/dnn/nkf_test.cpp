#include "dnn/aec/nkf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dnn/audio_fixtures.hpp"
#include "dnn/echo_scenes.hpp"
#include "dnn/test_models.hpp"
#include "dnn/utils.hpp"
#include "fft.hpp"
#include "support/thread_abort.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

constexpr std::size_t kStep = 2048;

std::vector<float> process(NkfEchoCanceller& c, const std::vector<float>& reference, const std::vector<float>& mic) {
  std::vector<float> out(mic.size(), 0.0f);
  const std::size_t usable = mic.size() / kStep * kStep;
  for (std::size_t at = 0; at < usable; at += kStep) {
    nkf_process(c, std::span(reference).subspan(at, kStep), std::span(mic).subspan(at, kStep),
                std::span(out).subspan(at, kStep));
  }
  return out;
}

std::vector<float> offset_tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.4f + 0.3f * std::sin(0.031f * static_cast<float>(i));
  return x;
}

// The smallest and largest output/input ratio against the input 1024 samples earlier.
std::pair<float, float> delayed_gain_range(const std::vector<float>& out, const std::vector<float>& in,
                                           std::size_t from) {
  float lo = 10.0f, hi = 0.0f;
  for (std::size_t i = from; i < out.size() / kStep * kStep; ++i) {
    const float g = out[i] / in[i - 1024];
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  return {lo, hi};
}

// One frame step in plain std::complex arithmetic, on the canceller's own arrays.
void plain_frame(NkfEchoCanceller& c, std::span<const float> reference, std::span<const float> microphone,
                 std::span<float> out) {
  constexpr std::size_t F = 513, L = 4, N = 1024, hop = 256;
  const auto analyse = [&](std::vector<float>& frame, std::span<const float> samples,
                           std::vector<std::complex<float>>& spectrum) {
    std::copy(frame.begin() + hop, frame.end(), frame.begin());
    std::copy(samples.begin(), samples.end(), frame.end() - hop);
    std::vector<float> windowed(N);
    for (std::size_t i = 0; i < N; ++i) windowed[i] = frame[i] * c.window[i];
    rfft_forward(windowed, spectrum);
  };
  analyse(c.reference_frame, reference, c.x_spectrum);
  analyse(c.microphone_frame, microphone, c.y_spectrum);
  std::vector<std::complex<float>> e(F);
  std::vector<float>& x = c.features;
  for (std::size_t f = 0; f < F; ++f) {
    std::complex<float>* xh = &c.x_history[f * L];
    std::copy(xh + 1, xh + L, xh);
    xh[L - 1] = c.x_spectrum[f];
    std::complex<float> echo{};
    for (std::size_t j = 0; j < L; ++j) {
      const std::complex<float> dh = c.h_posterior[f * L + j] - c.h_prior[f * L + j];
      c.h_prior[f * L + j] = c.h_posterior[f * L + j];
      echo += xh[j] * c.h_prior[f * L + j];
      for (const auto& [n, v] : {std::pair{j, xh[j]}, std::pair{L + 1 + j, dh}}) {
        x[(f * 9 + n) * 2] = v.real();
        x[(f * 9 + n) * 2 + 1] = v.imag();
      }
    }
    e[f] = c.y_spectrum[f] - echo;
    x[(f * 9 + L) * 2] = e[f].real();
    x[(f * 9 + L) * 2 + 1] = e[f].imag();
  }
  const std::array<dnn::TensorInput, 2> inputs{dnn::float_input("x", x, {1, F, 9, 2}),
                                               dnn::float_input("h0", c.gru_state, {1, F, 18, L})};
  std::vector<float>& kg = c.kg;
  ASSERT_TRUE(c.session->run(inputs, [&](const dnn::RunOutputs& outputs) -> Result<void> {
    dnn::copy_output(outputs, "kg", {1, F, L, 2}, kg);
    dnn::copy_output(outputs, "h", {1, F, 18, L}, c.gru_state);
    return {};
  }));
  std::vector<std::complex<float>>& cleaned = c.cleaned;
  for (std::size_t f = 0; f < F; ++f) {
    std::complex<float> echo{};
    for (std::size_t j = 0; j < L; ++j) {
      const std::complex<float> k{kg[(f * L + j) * 2], kg[(f * L + j) * 2 + 1]};
      c.h_posterior[f * L + j] = c.h_prior[f * L + j] + k * e[f];
      echo += c.x_history[f * L + j] * c.h_posterior[f * L + j];
    }
    cleaned[f] = c.y_spectrum[f] - echo;
  }
  cleaned[0].imag(0.0f);
  cleaned[F - 1].imag(0.0f);
  std::vector<float> synthesis(N);
  rfft_inverse(cleaned, synthesis);
  std::copy_n(c.overlap.begin(), hop, out.begin());
  std::copy(c.overlap.begin() + hop, c.overlap.end(), c.overlap.begin());
  std::fill(c.overlap.end() - hop, c.overlap.end(), 0.0f);
  for (std::size_t i = 0; i < N; ++i) c.overlap[i] += synthesis[i] * (1.0f / 1024.0f) * c.window[i];
}

}  // namespace

TEST(NkfEchoCanceller, ZeroGainModelPassesTheMicrophoneDelayedAndScaled) {
  // 20 steps: through two resets with their replays, which must not break the output.
  auto c = nkf_echo_canceller_with_session(zero_echo_session());
  const auto mic = offset_tone(20 * kStep);
  const auto reference = white_noise(mic.size(), 3, 0.2f);
  const auto out = process(c, reference, mic);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  const auto [lo, hi] = delayed_gain_range(out, mic, 1024);
  EXPECT_GE(lo, 1.49847f - 1e-5f);
  EXPECT_LE(hi, 1.49860f + 1e-5f);
}

TEST(NkfEchoCanceller, RunsEightFramesPerStepAndResetsWithReplayEvery64Hops) {
  dnn::ModelSession session("zero echo", models::zero_echo_deflate());
  auto c = nkf_echo_canceller_with_session(session);
  const auto x = white_noise(kStep, 1), y = white_noise(kStep, 2);
  std::vector<float> out(kStep);
  std::vector<std::uint64_t> runs;
  std::vector<std::size_t> history;
  for (int step = 1; step <= 17; ++step) {
    const auto before = session.run_count();
    nkf_process(c, x, y, out);
    runs.push_back(session.run_count() - before);
    history.push_back(c.x_buffer.size());
  }
  // Steps 9 and 17 start with a reset and a 32-frame replay.
  const std::vector<std::uint64_t> want_runs{8, 8, 8, 8, 8, 8, 8, 8, 40, 8, 8, 8, 8, 8, 8, 8, 40};
  EXPECT_EQ(runs, want_runs);
  EXPECT_EQ(history[7], 16384u);
  EXPECT_EQ(history[8], 2048u);
  EXPECT_EQ(c.x_buffer.size(), c.y_buffer.size());
  EXPECT_GE(c.x_buffer.capacity(), 16384u);
}

TEST(NkfEchoCanceller, ResetReplayLeavesTheStateOfTheLastHalfSecond) {
  const auto far = speech_passage(5.0, "en-gb");
  const auto mic = convolve(far, room_response(40, 5.0, 200, 4));
  // 64 hops, then hop 65 begins with a reset that replays hops 33 to 64.
  auto long_run = nkf_echo_canceller_new();
  std::vector<float> out_long(65 * 256);
  nkf_process(long_run, std::span(far).first(65 * 256), std::span(mic).first(65 * 256), out_long);
  auto fresh = nkf_echo_canceller_new();
  std::vector<float> out_fresh(33 * 256);
  nkf_process(fresh, std::span(far).subspan(32 * 256, 33 * 256), std::span(mic).subspan(32 * 256, 33 * 256),
              out_fresh);
  EXPECT_TRUE(std::equal(out_long.end() - 256, out_long.end(), out_fresh.end() - 256));
  EXPECT_EQ(long_run.gru_state, fresh.gru_state);
  EXPECT_EQ(long_run.h_posterior, fresh.h_posterior);
  EXPECT_EQ(long_run.x_history, fresh.x_history);
  EXPECT_EQ(long_run.overlap, fresh.overlap);
}

TEST(NkfEchoCanceller, SilentReferenceLeavesTheEstimateAtZero) {
  auto c = nkf_echo_canceller_new();
  const auto mic = offset_tone(6 * kStep);
  const std::vector<float> reference(mic.size(), 0.0f);
  const auto out = process(c, reference, mic);
  for (const auto& v : c.x_history) ASSERT_EQ(v, std::complex<float>{});
  for (const auto& v : c.h_posterior) ASSERT_EQ(v, std::complex<float>{});
  const auto [lo, hi] = delayed_gain_range(out, mic, 1024);
  EXPECT_GE(lo, 1.4984f);
  EXPECT_LE(hi, 1.4987f);
}

TEST(NkfEchoCanceller, EmptyBlockChangesNothing) {
  dnn::ModelSession session("zero echo", models::zero_echo_deflate());
  auto c = nkf_echo_canceller_with_session(session);
  const auto x = white_noise(kStep, 1);
  std::vector<float> out(kStep);
  nkf_process(c, x, x, out);
  const auto before = c;
  const std::vector<float> empty;
  std::vector<float> untouched(16, 5.0f);
  nkf_process(c, empty, empty, untouched);
  EXPECT_EQ(untouched, std::vector<float>(16, 5.0f));
  EXPECT_EQ(session.run_count(), 8u);
  EXPECT_EQ(c.x_buffer, before.x_buffer);
  EXPECT_EQ(c.reference_frame, before.reference_frame);
  EXPECT_EQ(c.overlap, before.overlap);
}

// The per-bin loops are written for speed; what they compute must stay what
// std::complex computes, bit for bit, also for infinite spectra (where the
// library rescues products that plain formulas leave as NaN).
TEST(NkfEchoCanceller, BinArithmeticIsThatOfStdComplexBitForBit) {
  const auto far = speech_passage(2.0, "en-gb");
  const auto mic = convolve(far, room_response(40, 5.0, 200, 4));
  struct Case {
    const char* what;
    dnn::ModelSession* model;  // null: the built-in one
    std::size_t hops;
    bool infinite_history;  // before the last hop: history (inf, inf), estimates (1, 0)
  };
  const Case cases[] = {
      {"room echo of speech", nullptr, 48, false},
      {"infinite spectra in the history", &zero_echo_session(), 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fast = c.model ? nkf_echo_canceller_with_session(*c.model) : nkf_echo_canceller_new();
    auto plain = c.model ? nkf_echo_canceller_with_session(*c.model) : nkf_echo_canceller_new();
    std::vector<float> out_fast(c.hops * 256), out_plain(c.hops * 256);
    for (std::size_t at = 0; at < out_fast.size(); at += 256) {
      if (c.infinite_history && at + 256 == out_fast.size()) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        for (auto* k : {&fast, &plain}) {
          std::fill(k->x_history.begin(), k->x_history.end(), std::complex<float>(inf, inf));
          std::fill(k->h_posterior.begin(), k->h_posterior.end(), std::complex<float>(1.0f, 0.0f));
        }
      }
      const auto x = std::span(far).subspan(at, 256), y = std::span(mic).subspan(at, 256);
      nkf_infer(fast, x, y, std::span(out_fast).subspan(at, 256));
      plain_frame(plain, x, y, std::span(out_plain).subspan(at, 256));
    }
    EXPECT_TRUE(same_bits(out_fast, out_plain));
    EXPECT_TRUE(same_bits(fast.features, plain.features));
    EXPECT_TRUE(same_bits(fast.cleaned, plain.cleaned));
    EXPECT_TRUE(same_bits(fast.h_posterior, plain.h_posterior));
    EXPECT_TRUE(same_bits(fast.h_prior, plain.h_prior));
    EXPECT_TRUE(same_bits(fast.x_history, plain.x_history));
    EXPECT_TRUE(same_bits(fast.gru_state, plain.gru_state));
  }
}

TEST(NkfEchoCanceller, ContractViolationsAbortTheCallingThread) {
  struct Case {
    const char* what;
    std::size_t reference, mic, out;
    const char* message;
  };
  const Case cases[] = {
      {"2048 and 2000 samples", 2048, 2000, 2048, "assertion `left == right` failed"},
      {"2048 and 1024 samples", 2048, 1024, 2048, "assertion `left == right` failed"},
      {"not a multiple of 256", 1000, 1000, 1000, "assertion `left == right` failed"},
      {"output shorter than the blocks", 2048, 2048, 1024, "output of 1024 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(testkit::aborts_with(
        "canceller-user",
        [&] {
          auto canceller = nkf_echo_canceller_with_session(zero_echo_session());
          std::vector<float> x(c.reference, 0.1f), y(c.mic, 0.1f), out(c.out);
          nkf_process(canceller, x, y, out);
        },
        c.message));
  }
}

TEST(NkfEchoCanceller, AttenuatesRoomEchoOfFarEndSpeechBy15DbAfterTwoSeconds) {
  const auto far = speech_passage(8.0, "en-gb");
  struct Case {
    const char* room;
    double length_ms, delay_samples, rt60_ms;
  };
  const Case cases[] = {
      {"60 ms room, 0.6 ms delay", 60, 9.6, 300},
      {"30 ms room, 0.2 ms delay", 30, 3.2, 150},
      {"60 ms room, 0.95 ms delay", 60, 15.2, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const auto echo = convolve(far, room_response(c.length_ms, c.delay_samples, c.rt60_ms, 21));
    const auto noise = white_noise(echo.size(), 8, 1e-4f);
    std::vector<float> mic(echo.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + noise[i];
    auto canceller = nkf_echo_canceller_new();
    const auto out = process(canceller, far, mic);
    // The canceller's own delay and synthesis gain are taken out before comparing.
    const auto reference = delayed(mic, 1024, 1.4985f);
    const double erle = erle_db(reference, out, 2 * kRate, mic.size() / kStep * kStep);
    RecordProperty(c.room, std::to_string(erle));
    EXPECT_GE(erle, 15.0);
  }
}

// Where cancellers fail in meetings: a near-end talker during the far end's
// speech, and an echo path that changes (a laptop moved). The canceller's own
// delay and gain are taken out before comparing.
constexpr Alignment kOurs{1024, 1.4985f};

// The echo 6 dB louder than the near end, which must pass unchanged. What is
// left of the echo is bounded here by the reset: every second the filter
// relearns from half a second of double talk (even a Kalman gain told the true
// near-end power cancels only about 25 dB of it on the benchmark scenes).
TEST(NkfEchoCanceller, DoubleTalkPassesTheNearEndAndGoesOnCancellingTheFarEnd) {
  const auto scene = make_echo_scene({.room = kRoom30ms, .seconds = 6.0, .near_from_s = 3.0, .near_to_s = 6.0});
  auto canceller = nkf_echo_canceller_new();
  const auto out = process(canceller, scene.far, scene.mic);
  const auto dt = echo_figures(scene, out, kOurs, 3.0, 6.0);
  RecordProperty("echo_left_dB", std::to_string(dt.erle_db));
  RecordProperty("near_change_dB", std::to_string(dt.near_change_db));
  EXPECT_NEAR(dt.near_change_db, 0.0, 1.0);
  EXPECT_GE(dt.erle_db, 18.0);
}

TEST(NkfEchoCanceller, CancelsAgainWithinASecondOfAnEchoPathChange) {
  const auto scene = make_echo_scene({.room = kRoom60ms, .seconds = 5.0, .switch_at_s = 3.0});
  auto canceller = nkf_echo_canceller_new();
  const auto out = process(canceller, scene.far, scene.mic);
  const double erle = echo_figures(scene, out, kOurs, 3.0, 4.0).erle_db;
  RecordProperty("erle_after_switch_dB", std::to_string(erle));
  EXPECT_GE(erle, 15.0);
}
