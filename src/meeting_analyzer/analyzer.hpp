#pragma once
// What a meeting window shows: one analyzer per conferencing application,
// picked by the application of the first active audio client.
#include <array>
#include <cstdint>

#include "meeting_analyzer/types.hpp"
#include "result.hpp"

namespace tarvex {

// An analyzer finds its own process, window and participants from the
// machine's current state; it keeps no state between calls.
struct MeetingAppAnalyzer {
  Result<MeetingAnalysis> (*analyze)();
};

// Fails with "Not implemented", writing nothing.
Result<MeetingAnalysis> analyze_unsupported();

// Indexed by MeetingApp, in the order of the enumeration.
using MeetingAnalyzerTable = std::array<MeetingAppAnalyzer, 5>;
extern const MeetingAnalyzerTable MEETING_ANALYZERS;

struct TimedMeetingAnalysis {
  MeetingAnalysis analysis;
  std::uint64_t start_ns = 0;  // monotonic_now_ns when the analysis began
};

// Classifies the first active audio client and runs its analyzer on the
// calling thread. No client gives the empty analysis; an analyzer's error is
// returned unchanged. Tests pass their own table.
Result<TimedMeetingAnalysis> analyze_meeting(const MeetingAnalyzerTable& analyzers = MEETING_ANALYZERS);

}  // namespace tarvex
