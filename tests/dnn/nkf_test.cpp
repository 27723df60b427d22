#include "dnn/aec/nkf.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dnn/audio_fixtures.hpp"
#include "dnn/echo_scenes.hpp"
#include "dnn/test_models.hpp"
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
