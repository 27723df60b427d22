#pragma once
// Pairs the attendee names a meeting analysis saw speaking with the people
// the host configured, each name with at most one person and each person with
// at most one name, by the smallest total edit distance; every pair becomes a
// speaker cue with the times that name was seen.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/command.hpp"

namespace tarvex {

inline constexpr std::uint64_t FORBIDDEN_COST = 1000000;
inline constexpr std::uint64_t UNMATCHED_COST_CAP = 999999;
inline constexpr std::uint64_t MATCH_COST_LIMIT = 499999;

struct SpeakerMatchThresholds {
  std::uint64_t max_distance = 4;
  float max_distance_ratio = 0.4f;  // of the longer name; NaN is kept as read
};

// SPEAKER_MATCH_MAX_DISTANCE (plain decimal) and
// SPEAKER_MATCH_MAX_DISTANCE_RATIO (clamped to 0..1); invalid values give the
// defaults.
SpeakerMatchThresholds speaker_match_thresholds_from_env();

// Letters and digits lower-cased one code point at a time, every run of white
// space, "-" and "_" as one space, everything else dropped, trimmed.
std::string normalize_person_name(std::string_view name);

// Edit distance over Unicode scalar values.
std::uint64_t levenshtein_distance(std::string_view a, std::string_view b);

// The cues of the best assignment of the names (normalised, in byte order, as
// the map keeps them) to `people`, in name order; empty when nothing matches.
std::vector<TranscriptSpeakerCue> match_speaker_names(const std::vector<TranscriptPerson>& people,
                                                      const std::map<std::string, std::vector<double>>& speaking_times,
                                                      const SpeakerMatchThresholds& thresholds);

}  // namespace tarvex
