#include "record/validator.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/log_capture.hpp"

using namespace tarvex;

namespace {

struct In {
  std::uint64_t index;
  std::uint64_t ts;
  std::size_t samples = 512;
  std::uint32_t rate = 48000;
};

AudioChunk chunk(const In& in) {
  AudioChunk c;
  c.index = in.index;
  c.timestamp_ns = in.ts;
  c.samples.assign(in.samples, 0.0f);
  c.sample_rate = in.rate;
  return c;
}

struct Case {
  std::string name;
  std::vector<In> chunks;
  std::vector<std::string> results;  // per chunk: "" for success, else the error text
  std::vector<std::string> logs;     // the ERROR lines, in order, without the timestamp
};

constexpr const char* kT = "ERROR tarvex_recorder::record::validator: ";

std::string inconsistency_line(double expected, std::uint64_t delta, std::uint64_t sum_last, std::uint64_t sum_first,
                               std::size_t n, std::uint64_t first, std::uint64_t last) {
  double prev = static_cast<double>(sum_last) / static_cast<double>(delta) * 1e9;
  double curr = static_cast<double>(sum_first) / static_cast<double>(delta) * 1e9;
  double ep = std::abs(prev - expected) / expected, ec = std::abs(curr - expected) / expected;
  bool c = ep > ec;
  auto d = [](double x) {
    std::string s = fmt::format("{}", x);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  };
  return fmt::format(
      "{}Audio chunk timestamp inconsistency detected source=\"Microphone\" error_type=\"timestamp_inconsistency\" "
      "sample_rate_expected={} rate_hat={} rate_hat_prev={} rate_hat_curr={} rel_err={} rel_err_prev={} "
      "rel_err_curr={} threshold=0.015 window_len={} window_delta_ns={} sum_excluding_last={} "
      "sum_excluding_first={} first_index={} last_index={}",
      kT, d(expected), d(c ? curr : prev), d(prev), d(curr), d(c ? ec : ep), d(ep), d(ec), n, delta, sum_last,
      sum_first, first, last);
}

std::vector<Case> cases() {
  const std::uint64_t fast = static_cast<std::uint64_t>(10666666.0 / 1.02);
  return {
      {"first chunk accepted whatever it carries", {{7, 123456}}, {""}, {}},
      {"index gap",
       {{0, 0}, {1, 10666666}, {4, 21333333}},
       {"", "", "Audio chunk index out of order"},
       {std::string(kT) + "Audio chunk index out of order source=\"Microphone\" error_type=\"index_out_of_order\" "
                          "expected_index=2 current_index=4 index_difference=2"}},
      {"index going back gives a negative difference",
       {{5, 0}, {3, 10666666}},
       {"", "Audio chunk index out of order"},
       {std::string(kT) + "Audio chunk index out of order source=\"Microphone\" error_type=\"index_out_of_order\" "
                          "expected_index=6 current_index=3 index_difference=-3"}},
      {"timestamp backwards, then the next index is out of order",
       {{0, 1000000}, {1, 999999}, {2, 21333333}},
       {"", "Audio chunk timestamp went backwards", "Audio chunk index out of order"},
       {std::string(kT) + "Audio chunk timestamp went backwards source=\"Microphone\" "
                          "error_type=\"timestamp_backwards\" prev_ts=1000000 current_ts=999999",
        std::string(kT) + "Audio chunk index out of order source=\"Microphone\" error_type=\"index_out_of_order\" "
                          "expected_index=1 current_index=2 index_difference=1"}},
      {"zero delta keeps the entry",
       {{0, 5000}, {1, 5000}, {2, 5000}},
       {"", "Audio chunk timestamp delta is zero", "Audio chunk timestamp delta is zero"},
       {std::string(kT) + "Audio chunk timestamp delta is zero (window) source=\"Microphone\" "
                          "error_type=\"timestamp_zero_delta_window\" start_ts=5000 end_ts=5000 window_len=2",
        std::string(kT) + "Audio chunk timestamp delta is zero (window) source=\"Microphone\" "
                          "error_type=\"timestamp_zero_delta_window\" start_ts=5000 end_ts=5000 window_len=3"}},
      {"2 % too many samples per second",
       {{0, 0}, {1, fast}},
       {"", "Audio chunk timestamp inconsistency detected"},
       {inconsistency_line(48000, fast, 512, 512, 2, 0, 1)}},
      {"the better of the two estimates is taken",
       {{0, 0, 1000}, {1, 10000000, 480}, {2, 20000000, 480}},
       {"", "", ""},
       {}},
      {"an estimate that does not compare passes",
       {{0, 0, 0, 0}, {1, 1000, 0, 0}},
       {"", ""},
       {}},
  };
}

}  // namespace

TEST(ChunkTimestampValidator, Cases) {
  test_support::LogCapture logs;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto v = ChunkTimestampValidator::standard();
    ASSERT_EQ(c.chunks.size(), c.results.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      auto r = validate_chunk_timestamps(v, chunk(c.chunks[i]), "Microphone");
      if (c.results[i].empty()) {
        EXPECT_TRUE(r.has_value()) << "chunk " << i << ": " << (r ? "" : r.error().message());
      } else {
        ASSERT_FALSE(r.has_value()) << "chunk " << i;
        EXPECT_EQ(r.error().message(), c.results[i]) << "chunk " << i;
      }
    }
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

TEST(ChunkTimestampValidator, ExactRateWithRoundedStampsPassesForLong) {
  auto v = ChunkTimestampValidator::standard();
  std::uint64_t ts = 1'000'000'000;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(validate_chunk_timestamps(v, chunk({i, ts}), "Microphone")) << i;
    ts += (i % 3 == 2) ? 10666667 : 10666666;
  }
}

TEST(ChunkTimestampValidator, WindowKeepsHalfASecondAndAtMost128Entries) {
  auto v = ChunkTimestampValidator::standard();
  // 10 ms chunks: the 0.5 s span decides (51 entries).
  for (std::uint64_t i = 0; i < 200; ++i)
    ASSERT_TRUE(validate_chunk_timestamps(v, chunk({i, i * 10'000'000, 480}), "Microphone"));
  EXPECT_EQ(v.window().size(), 51u);
  EXPECT_EQ(v.window().front().index, 149u);
  // 1 ms chunks: the 128-entry bound decides.
  v.clear();
  for (std::uint64_t i = 0; i < 300; ++i)
    ASSERT_TRUE(validate_chunk_timestamps(v, chunk({i, i * 1'000'000, 48}), "Microphone"));
  EXPECT_EQ(v.window().size(), 128u);
  EXPECT_EQ(v.window().back().index, 299u);
}

TEST(ChunkTimestampValidator, OldEntriesDoNotTakePartInTheRateCheck) {
  auto v = ChunkTimestampValidator::standard();
  // A stretch at half the rate, then one second of silence from the source,
  // then the announced rate: only the recent entries are judged.
  for (std::uint64_t i = 0; i < 10; ++i) (void)validate_chunk_timestamps(v, chunk({i, i * 20'000'000, 480}), "Microphone");
  std::uint64_t base = 2'000'000'000;
  for (std::uint64_t i = 10; i < 40; ++i)
    EXPECT_TRUE(validate_chunk_timestamps(v, chunk({i, base + (i - 10) * 10'000'000, 480}), "Microphone")) << i;
}
