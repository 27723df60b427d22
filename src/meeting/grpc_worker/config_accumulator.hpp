#pragma once
// A meeting worker's speaker configuration: the people the host named, the
// times each attendee name was seen speaking, and the cue list streamed to
// the service as config_stream.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meeting/grpc_worker/worker.hpp"
#include "meeting/speaker_matching.hpp"
#include "rpc/command.hpp"
#include "tarvex_voice/codec.hpp"

namespace tarvex {

inline constexpr std::size_t MAX_SPEAKING_TIMES = 2000;

struct ConfigAccumulator {
  std::vector<TranscriptPerson> people;
  // Absent: nothing is streamed. Once present it is only ever replaced.
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
  // Normalised name to the times (s) it was seen, oldest first; the map's
  // byte order is the matching's row order.
  std::map<std::string, std::vector<double>> speaking_times;
  SpeakerMatchThresholds thresholds;
};

// A new accumulator with the thresholds of the environment.
ConfigAccumulator config_accumulator_from_env();

// ConfigUpdate: people (then matching), then the host's cues over whatever
// the matching made. SpeakingAttendees: the sightings, then matching. Other
// messages change nothing.
void apply_config_message(ConfigAccumulator& accumulator, const MeetingWorkerMessage& message);

// Recomputes the cues from the people and the sightings; no people: nothing
// changes.
void match_speakers(ConfigAccumulator& accumulator);

// The whole cue list as a config_stream; nullopt while there are no cues.
std::optional<voice::pb::MeetingConfigStream> build_config_stream(const ConfigAccumulator& accumulator);

}  // namespace tarvex
