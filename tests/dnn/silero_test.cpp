#include "dnn/vad/silero.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "dnn/audio_fixtures.hpp"
#include "support/thread_abort.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

std::vector<float> infer(SileroVad& vad, const std::vector<float>& samples, std::size_t rows) {
  auto r = silero_vad_infer(vad, samples, rows);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : std::vector<float>(rows, -1.0f);
}

std::vector<float> interleave_rows(const std::vector<float>& a, const std::vector<float>& b, std::size_t at,
                                   std::size_t n) {
  std::vector<float> rows(a.begin() + at, a.begin() + at + n);
  rows.insert(rows.end(), b.begin() + at, b.begin() + at + n);
  return rows;
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.07f * i) * std::sin(0.0011f * i);
  return x;
}

}  // namespace

TEST(SileroVad, SpeechBlocksScoreHighAndSilentBlocksLow) {
  // silence, speech, silence, speech, silence
  const auto a = speak("hello, this is a test of the voice activity detector", "en-us");
  const auto b = speak("the quick brown fox jumps over the lazy dog", "en-gb");
  const std::size_t gap = 2 * kRate;
  std::vector<float> signal(gap, 0.0f);
  std::vector<std::pair<std::size_t, std::size_t>> speech;
  for (const auto* s : {&a, &b}) {
    speech.emplace_back(signal.size(), signal.size() + s->size());
    signal.insert(signal.end(), s->begin(), s->end());
    signal.insert(signal.end(), gap, 0.0f);
  }
  signal.resize(signal.size() / 2048 * 2048);

  // Batch 2 carries the signal and a silent stream side by side; batch 1 the signal alone.
  auto vad1 = silero_vad_new(1);
  auto vad2 = silero_vad_new(2);
  ASSERT_TRUE(vad1 && vad2);
  const std::vector<float> silence(signal.size(), 0.0f);
  double speech_sum = 0, silent_sum = 0, quiet_row_max = 0;
  int speech_blocks = 0, silent_blocks = 0;
  for (std::size_t at = 0; at + 2048 <= signal.size(); at += 2048) {
    std::vector<float> block(signal.begin() + at, signal.begin() + at + 2048);
    const float p1 = infer(*vad1, block, 1)[0];
    const auto p2 = infer(*vad2, interleave_rows(signal, silence, at, 2048), 2);
    EXPECT_NEAR(p2[0], p1, 1e-4) << "rows of one batch must not affect each other, block at " << at;
    quiet_row_max = std::max<double>(quiet_row_max, p2[1]);

    const bool inside = std::any_of(speech.begin(), speech.end(),
                                    [&](auto s) { return at >= s.first && at + 2048 <= s.second; });
    // Silent blocks: wholly in a gap, half a second clear of the speech before them.
    const bool clear = std::none_of(speech.begin(), speech.end(), [&](auto s) {
      return at + 2048 > s.first && at < s.second + kRate / 2;
    });
    if (inside) {
      speech_sum += p1;
      ++speech_blocks;
    } else if (clear) {
      silent_sum += p1;
      ++silent_blocks;
    }
  }
  ASSERT_GT(speech_blocks, 10);
  ASSERT_GT(silent_blocks, 10);
  RecordProperty("speech_mean", std::to_string(speech_sum / speech_blocks));
  RecordProperty("silent_mean", std::to_string(silent_sum / silent_blocks));
  EXPECT_GT(speech_sum / speech_blocks, 0.5);
  EXPECT_LT(silent_sum / silent_blocks, 0.2);
  EXPECT_LT(quiet_row_max, 0.2);
}

TEST(SileroVad, BlockFigureIsTheMeanOfItsFrames) {
  const auto x = tone(2048);
  auto whole = silero_vad_new(1);
  auto framewise = silero_vad_new(1);
  ASSERT_TRUE(whole && framewise);
  const float block = infer(*whole, x, 1)[0];
  float sum = 0.0f;
  for (std::size_t f = 0; f < 4; ++f) {
    sum += infer(*framewise, std::vector<float>(x.begin() + f * 512, x.begin() + f * 512 + 512), 1)[0];
  }
  EXPECT_NEAR(block, sum / 4.0f, 1e-5);
  EXPECT_EQ(whole->state, framewise->state);
  EXPECT_EQ(whole->context, framewise->context);
  EXPECT_EQ(whole->context, std::vector<float>(x.end() - 64, x.end()));
}

TEST(SileroVad, TwoHalfBlocksLeaveTheStateOfOneWholeBlock) {
  const auto x = tone(2048);
  auto whole = silero_vad_new(2);
  auto halves = silero_vad_new(2);
  ASSERT_TRUE(whole && halves);
  std::vector<float> rows(x);
  rows.insert(rows.end(), x.rbegin(), x.rend());
  const auto w = infer(*whole, rows, 2);
  std::vector<float> first, second;
  for (std::size_t r = 0; r < 2; ++r) {
    first.insert(first.end(), rows.begin() + r * 2048, rows.begin() + r * 2048 + 1024);
    second.insert(second.end(), rows.begin() + r * 2048 + 1024, rows.begin() + r * 2048 + 2048);
  }
  const auto h1 = infer(*halves, first, 2);
  const auto h2 = infer(*halves, second, 2);
  for (std::size_t r = 0; r < 2; ++r) EXPECT_NEAR((h1[r] + h2[r]) / 2.0f, w[r], 1e-5);
  EXPECT_EQ(whole->state, halves->state);
  EXPECT_EQ(whole->context, halves->context);
}

TEST(SileroVad, TwoDetectorsRunTogetherGiveWhatEachGivesAlone) {
  // Rows of different detectors share model runs but must never mix: figures,
  // state and context come out bit for bit as from separate runs.
  const auto speech = speak("one detector judges the tracks and another the cleaned microphone", "en-us");
  const auto other = speak("the second voice talks over the first one", "en-gb");
  const auto quiet = tone(speech.size());
  const std::vector<const std::vector<float>*> streams{&speech, &other, &quiet};
  struct Case {
    const char* what;
    std::size_t first_batch, second_batch;
  };
  const Case cases[] = {{"batch 2 with batch 1", 2, 1}, {"batch 1 with batch 2", 1, 2}, {"batch 1 with batch 1", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto together_first = silero_vad_new(c.first_batch), together_second = silero_vad_new(c.second_batch);
    auto alone_first = silero_vad_new(c.first_batch), alone_second = silero_vad_new(c.second_batch);
    ASSERT_TRUE(together_first && together_second && alone_first && alone_second);
    for (std::size_t at = 0; at + 2048 <= std::min(speech.size(), other.size()); at += 2048) {
      std::vector<float> first_rows, second_rows;
      for (std::size_t r = 0; r < c.first_batch + c.second_batch; ++r) {
        auto& into = r < c.first_batch ? first_rows : second_rows;
        into.insert(into.end(), streams[r]->begin() + at, streams[r]->begin() + at + 2048);
      }
      auto together = silero_vad_infer_pair(*together_first, first_rows, c.first_batch, *together_second,
                                            second_rows, c.second_batch);
      ASSERT_TRUE(together) << together.error().message();
      EXPECT_EQ(together->first, infer(*alone_first, first_rows, c.first_batch)) << at;
      EXPECT_EQ(together->second, infer(*alone_second, second_rows, c.second_batch)) << at;
    }
    EXPECT_EQ(together_first->state, alone_first->state);
    EXPECT_EQ(together_first->context, alone_first->context);
    EXPECT_EQ(together_second->state, alone_second->state);
    EXPECT_EQ(together_second->context, alone_second->context);
  }
}

TEST(SileroVad, FreshDetectorUsesZeroContext) {
  // A fresh detector's first frame equals a frame whose context was explicitly zeroed.
  const auto x = tone(1024);
  auto fresh = silero_vad_new(1);
  auto used = silero_vad_new(1);
  ASSERT_TRUE(fresh && used);
  EXPECT_EQ(fresh->context, std::vector<float>(64, 0.0f));
  EXPECT_EQ(fresh->state, std::vector<float>(256, 0.0f));
  (void)infer(*used, x, 1);
  std::fill(used->context.begin(), used->context.end(), 0.0f);
  std::fill(used->state.begin(), used->state.end(), 0.0f);
  std::vector<float> frame(x.begin() + 512, x.end());
  EXPECT_EQ(infer(*fresh, frame, 1), infer(*used, frame, 1));
}

TEST(SileroVad, ContractViolationsAbortTheCallingThread) {
  struct Case {
    const char* what;
    std::size_t batch, rows, length;
    const char* message;
  };
  const Case cases[] = {
      {"length not a multiple of 512", 1, 1, 2000, "PCM size must be a multiple of 512"},
      {"rows other than the batch", 2, 1, 2048, "assertion `left == right` failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(testkit::aborts_with(
        "vad-user",
        [&] {
          auto vad = silero_vad_new(c.batch);
          (void)silero_vad_infer(*vad, std::vector<float>(c.rows * c.length, 0.0f), c.rows);
        },
        c.message));
  }
  EXPECT_TRUE(testkit::aborts_with(
      "vad-user",
      [] {
        auto tracks = silero_vad_new(2), cleaned = silero_vad_new(1);
        (void)silero_vad_infer_pair(*tracks, std::vector<float>(2 * 2048, 0.0f), 2, *cleaned,
                                    std::vector<float>(1024, 0.0f), 1);
      },
      "every detector's rows must have the same length"));
}
