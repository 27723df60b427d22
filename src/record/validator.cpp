#include "record/validator.hpp"

#include <cmath>

#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::record::validator";
}

Result<void> validate_chunk_timestamps(ChunkTimestampValidator& v, const AudioChunk& chunk, std::string_view source) {
  auto& w = v.window_;
  if (!w.empty()) {
    const auto& last = w.back();
    const std::uint64_t expected = last.index + 1;
    if (chunk.index != expected) {
      TLOG_ERROR(kTarget, "Audio chunk index out of order",
                 {{"source", source},
                  {"error_type", "index_out_of_order"},
                  {"expected_index", expected},
                  {"current_index", chunk.index},
                  {"index_difference", static_cast<std::int64_t>(chunk.index - expected)}});
      return fail("Audio chunk index out of order");
    }
    if (chunk.timestamp_ns < last.timestamp_ns) {
      TLOG_ERROR(kTarget, "Audio chunk timestamp went backwards",
                 {{"source", source},
                  {"error_type", "timestamp_backwards"},
                  {"prev_ts", last.timestamp_ns},
                  {"current_ts", chunk.timestamp_ns}});
      return fail("Audio chunk timestamp went backwards");
    }
  }
  w.push_back({chunk.timestamp_ns, chunk.index, static_cast<std::uint64_t>(chunk.samples.size())});
  while (w.size() > v.window_len_) w.pop_front();
  while (w.size() > 1 && w.back().timestamp_ns - w.front().timestamp_ns > v.window_delta_ns_) w.pop_front();
  if (w.size() == 1) return {};

  const std::uint64_t start = w.front().timestamp_ns;
  const std::uint64_t end = w.back().timestamp_ns;
  const std::uint64_t delta = end - start;
  if (delta == 0) {
    TLOG_ERROR(kTarget, "Audio chunk timestamp delta is zero (window)",
               {{"source", source},
                {"error_type", "timestamp_zero_delta_window"},
                {"start_ts", start},
                {"end_ts", end},
                {"window_len", static_cast<std::uint64_t>(w.size())}});
    return fail("Audio chunk timestamp delta is zero");
  }

  std::uint64_t total = 0;
  for (const auto& e : w) total += e.sample_count;
  const std::uint64_t sum_excluding_last = total - w.back().sample_count;
  const std::uint64_t sum_excluding_first = total - w.front().sample_count;
  const double expected = static_cast<double>(chunk.sample_rate);
  const double d = static_cast<double>(delta);
  const double rate_hat_prev = static_cast<double>(sum_excluding_last) / d * 1e9;
  const double rate_hat_curr = static_cast<double>(sum_excluding_first) / d * 1e9;
  const double rel_err_prev = std::abs(rate_hat_prev - expected) / expected;
  const double rel_err_curr = std::abs(rate_hat_curr - expected) / expected;
  const bool take_curr = rel_err_prev > rel_err_curr;
  const double rel_err = take_curr ? rel_err_curr : rel_err_prev;
  const double rate_hat = take_curr ? rate_hat_curr : rate_hat_prev;

  if (rel_err > v.threshold_) {
    TLOG_ERROR(kTarget, "Audio chunk timestamp inconsistency detected",
               {{"source", source},
                {"error_type", "timestamp_inconsistency"},
                {"sample_rate_expected", expected},
                {"rate_hat", rate_hat},
                {"rate_hat_prev", rate_hat_prev},
                {"rate_hat_curr", rate_hat_curr},
                {"rel_err", rel_err},
                {"rel_err_prev", rel_err_prev},
                {"rel_err_curr", rel_err_curr},
                {"threshold", v.threshold_},
                {"window_len", static_cast<std::uint64_t>(w.size())},
                {"window_delta_ns", delta},
                {"sum_excluding_last", sum_excluding_last},
                {"sum_excluding_first", sum_excluding_first},
                {"first_index", w.front().index},
                {"last_index", w.back().index}});
    return fail("Audio chunk timestamp inconsistency detected");
  }
  return {};
}

}  // namespace tarvex
