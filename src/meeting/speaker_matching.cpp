#include "meeting/speaker_matching.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "meeting/grpc_worker/worker.hpp"
#include "telemetry.hpp"

namespace tarvex {
namespace {

constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  // Every code point here is a scalar value: decoded, or a case mapping.
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The full lower-case mapping of one code point alone (root locale): a whole
// string would make a final sigma "ς".
void append_lower(std::string& out, UChar32 c) {
  UChar src[U16_MAX_LENGTH];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, c);
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t len = u_strToLower(dest, 8, src, n, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (std::int32_t i = 0; i < len;) {
    UChar32 lc;
    U16_NEXT(dest, i, len, lc);
    append_utf8(out, lc);
  }
}

bool is_letter_or_digit(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

float ratio_from_env() {
  constexpr float kDefault = 0.4f;
  auto value = env_utf8("SPEAKER_MATCH_MAX_DISTANCE_RATIO");
  if (!value) return kDefault;
  std::string_view s = *value;
  // from_chars takes neither a "+" nor the words with a sign before them.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return kDefault;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return kDefault;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to 0, too large to infinity; the clamp decides.
    const bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc()) {
    return kDefault;
  }
  if (negative) v = -v;
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;  // NaN passes
}

std::uint64_t levenshtein(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
  std::vector<std::uint64_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::uint64_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::uint64_t threshold_for(std::size_t longer, const SpeakerMatchThresholds& t) {
  const float product = t.max_distance_ratio * static_cast<float>(longer);
  std::uint64_t threshold = 0;
  if (!std::isnan(product)) threshold = static_cast<std::uint64_t>(std::ceil(product));
  return std::min(std::max<std::uint64_t>(threshold, 1), t.max_distance);
}

// Shortest augmenting paths with row and column potentials, rows added in
// order, ties to the first column (strict "<"): which of two equally good
// names gets a person depends on exactly this. Rows and columns from 1;
// returns the column of each row.
std::vector<std::size_t> assign(const std::vector<std::vector<std::uint64_t>>& cost, std::size_t columns) {
  const std::size_t n = cost.size();
  std::vector<std::int64_t> u(n + 1, 0), v(columns + 1, 0);
  std::vector<std::size_t> p(columns + 1, 0), way(columns + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<std::int64_t> minv(columns + 1, kInfinity);
    std::vector<bool> used(columns + 1, false);
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      std::int64_t delta = kInfinity;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= columns; ++j) {
        if (used[j]) continue;
        const std::int64_t reduced = static_cast<std::int64_t>(cost[i0 - 1][j - 1]) - u[i0] - v[j];
        if (reduced < minv[j]) {
          minv[j] = reduced;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= columns; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> column_of(n + 1, 0);
  for (std::size_t j = 1; j <= columns; ++j)
    if (p[j] != 0) column_of[p[j]] = j;
  return column_of;
}

}  // namespace

SpeakerMatchThresholds speaker_match_thresholds_from_env() {
  SpeakerMatchThresholds t;
  t.max_distance = env_plain_decimal("SPEAKER_MATCH_MAX_DISTANCE").value_or(4);
  t.max_distance_ratio = ratio_from_env();
  return t;
}

std::string normalize_person_name(std::string_view name) {
  std::string out;
  for (UChar32 c : code_points(name)) {
    if (c == '-' || c == '_' || u_isUWhiteSpace(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (is_letter_or_digit(c)) {
      append_lower(out, c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
  return levenshtein(code_points(a), code_points(b));
}

std::vector<TranscriptSpeakerCue> match_speaker_names(const std::vector<TranscriptPerson>& people,
                                                      const std::map<std::string, std::vector<double>>& speaking_times,
                                                      const SpeakerMatchThresholds& thresholds) {
  std::vector<TranscriptSpeakerCue> cues;
  const std::size_t rows = speaking_times.size();
  if (rows == 0) return cues;
  const std::size_t persons = people.size();
  std::vector<std::vector<UChar32>> person_names;
  person_names.reserve(persons);
  for (const auto& p : people) person_names.push_back(code_points(normalize_person_name(p.name)));

  const std::uint64_t unmatched =
      thresholds.max_distance >= UNMATCHED_COST_CAP ? UNMATCHED_COST_CAP : thresholds.max_distance + 1;
  std::vector<std::vector<std::uint64_t>> cost(rows, std::vector<std::uint64_t>(persons + rows, FORBIDDEN_COST));
  std::vector<const std::pair<const std::string, std::vector<double>>*> row_entries;
  std::size_t r = 0;
  for (const auto& entry : speaking_times) {
    row_entries.push_back(&entry);
    const auto a = code_points(entry.first);
    for (std::size_t p = 0; p < persons; ++p) {
      const auto& b = person_names[p];
      if (b.empty()) continue;
      if (a == b) {
        cost[r][p] = 0;
        continue;
      }
      const std::uint64_t d = levenshtein(a, b);
      if (d <= threshold_for(std::max(a.size(), b.size()), thresholds)) cost[r][p] = d;
    }
    for (std::size_t k = 0; k < rows; ++k) cost[r][persons + k] = unmatched;
    ++r;
  }

  const auto column_of = assign(cost, persons + rows);
  for (std::size_t row = 1; row <= rows; ++row) {
    const std::size_t column = column_of[row];
    if (column == 0 || column > persons || cost[row - 1][column - 1] > MATCH_COST_LIMIT) continue;
    cues.push_back(TranscriptSpeakerCue{people[column - 1].uuid, row_entries[row - 1]->second});
  }
  return cues;
}

}  // namespace tarvex
