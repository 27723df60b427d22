#include "meeting/grpc_worker/config_accumulator.hpp"

#include <variant>

namespace tarvex {

ConfigAccumulator config_accumulator_from_env() {
  ConfigAccumulator a;
  a.thresholds = speaker_match_thresholds_from_env();
  return a;
}

void match_speakers(ConfigAccumulator& accumulator) {
  if (accumulator.people.empty()) return;
  accumulator.speaker_cues = match_speaker_names(accumulator.people, accumulator.speaking_times, accumulator.thresholds);
}

void apply_config_message(ConfigAccumulator& accumulator, const MeetingWorkerMessage& message) {
  if (const auto* update = std::get_if<MeetingWorkerConfigUpdate>(&message)) {
    if (update->people) {
      accumulator.people = *update->people;
      match_speakers(accumulator);
    }
    if (update->speaker_cues) accumulator.speaker_cues = *update->speaker_cues;
  } else if (const auto* seen = std::get_if<MeetingWorkerSpeakingAttendees>(&message)) {
    for (const auto& name : seen->names) {
      std::string normalized = normalize_person_name(name);
      if (normalized.empty()) continue;
      auto& times = accumulator.speaking_times[std::move(normalized)];
      times.push_back(seen->time);
      if (times.size() > MAX_SPEAKING_TIMES) times.erase(times.begin(), times.end() - MAX_SPEAKING_TIMES);
    }
    match_speakers(accumulator);
  }
}

std::optional<voice::pb::MeetingConfigStream> build_config_stream(const ConfigAccumulator& accumulator) {
  if (!accumulator.speaker_cues) return std::nullopt;
  voice::pb::MeetingConfigStream stream;
  for (const auto& cue : *accumulator.speaker_cues) {
    auto* c = stream.add_speaker_cues();
    c->set_uuid(cue.uuid);
    c->mutable_timestamps()->Add(cue.timestamps.begin(), cue.timestamps.end());
  }
  return stream;
}

}  // namespace tarvex
