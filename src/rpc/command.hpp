#pragma once
// The commands the host sends, one JSON text per line: the `RpcCommand` union,
// its payload records, their parser, their one-line text forms (speech-service
// tokens masked) and a JSON writer of the object form.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace tarvex {

enum class DictationMode { Dictation, QuickEdit };
enum class DictationContextType { Text, ActionItem };

struct TranscriptPerson {
  std::string name;
  std::string uuid;
  std::optional<bool> is_speaker;
  std::optional<bool> is_speaking;
  std::optional<std::string> track;
  bool operator==(const TranscriptPerson&) const = default;
};

struct TranscriptSpeakerCue {
  std::string uuid;
  std::vector<double> timestamps;
  bool operator==(const TranscriptSpeakerCue&) const = default;
};

struct PeopleLabel {
  std::string people_id;
  std::string speaker_id;
  bool operator==(const PeopleLabel&) const = default;
};

struct MeetingConfig {
  std::optional<std::string> tarvex_voice_token;
  std::optional<std::string> user_people_id;
  std::optional<std::vector<TranscriptPerson>> people;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  bool operator==(const MeetingConfig&) const = default;
};

struct UserContext {
  std::optional<std::string> user_name;
  std::optional<std::string> local_date;
  std::optional<std::string> local_time;
  std::optional<std::string> timezone;
  bool operator==(const UserContext&) const = default;
};

struct DictationTextSelection {
  std::optional<std::string> selected_text;
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
  bool operator==(const DictationTextSelection&) const = default;
};

struct DictationTextContext {
  std::string current_value;
  std::optional<DictationTextSelection> selection;
  bool operator==(const DictationTextContext&) const = default;
};

struct DictationActionItem {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> deadline;
  std::optional<std::string> status;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> related_people;
  bool operator==(const DictationActionItem&) const = default;
};

struct DictationActionItemContext {
  DictationActionItem current_value;
  bool operator==(const DictationActionItemContext&) const = default;
};

struct DictationContext {
  DictationContextType context_type = DictationContextType::Text;  // JSON key "type"
  std::optional<DictationTextContext> text;
  std::optional<DictationActionItemContext> action_item;
  std::optional<bool> is_editing_wiki;
  std::optional<std::string> wiki_person_name;
  std::optional<std::int64_t> version;
  bool operator==(const DictationContext&) const = default;
};

struct DictationConfig {
  std::optional<std::string> tarvex_voice_token;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::vector<std::string>> hot_words;
  std::optional<DictationMode> mode;
  std::optional<DictationContext> context;
  std::optional<UserContext> user_context;
  std::optional<std::string> audio_input_wav;
  bool enable_resumption = false;
  bool operator==(const DictationConfig&) const = default;
};

// Telemetry context entries; a repeated key keeps its last value.
using OtelCarrier = std::map<std::string, std::string>;

struct Start {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  std::optional<DictationConfig> dictation_config;
  std::optional<MeetingConfig> meeting_config;
  std::optional<std::string> audio_output;
  std::optional<std::string> checkpoint;
  std::optional<bool> enable_meeting_analysis;
  std::uint64_t num_bands = 0;
  OtelCarrier otel_carrier;
  bool operator==(const Start&) const = default;
};

struct Pause {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  bool operator==(const Pause&) const = default;
};

struct Resume {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  bool operator==(const Resume&) const = default;
};

struct Stop {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  bool operator==(const Stop&) const = default;
};

struct Replay {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  std::string checkpoint;
  std::uint64_t num_bands = 0;
  std::optional<MeetingConfig> meeting_config;
  std::optional<std::uint32_t> rate_limit_hz;
  OtelCarrier otel_carrier;
  bool operator==(const Replay&) const = default;
};

struct Check {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  bool request_microphone_permission = false;
  bool request_screenshot_permission = false;
  bool request_system_audio_permission = false;
  bool request_accessibility_permission = false;
  bool operator==(const Check&) const = default;
};

struct MeetingConfigUpdate {
  std::string session_id;
  std::optional<std::vector<TranscriptPerson>> people;
  std::optional<std::vector<TranscriptSpeakerCue>> speaker_cues;
  bool operator==(const MeetingConfigUpdate&) const = default;
};

struct LabelPeople {
  std::string session_id;
  std::string user_id;
  std::vector<PeopleLabel> labels;
  bool operator==(const LabelPeople&) const = default;
};

// Variant order is the tag order: start, pause, resume, stop, replay, check,
// meeting_config_update, label_people.
using RpcCommand = std::variant<Start, Pause, Resume, Stop, Replay, Check, MeetingConfigUpdate, LabelPeople>;

// The JSON tag of the command ("start", ...).
std::string_view command_tag(const RpcCommand& command);

// Parses one command; no state, no side effects.
std::expected<RpcCommand, json::ParseError> deserialize_command(std::string_view text);

// As deserialize_command, with the error in its text form
// ("<message> at line <l> column <c>"), the text the stdin reader logs after
// "Invalid request format: ".
std::expected<RpcCommand, std::string> parse_command(std::string_view text);

// Object-form JSON of a command. A command parsed from any text serializes to
// text that parses back to an equal command. Non-finite doubles, which JSON
// cannot carry, are written as null.
std::string serialize_command(const RpcCommand& command);

// One-line diagnostic text forms: `Name { field: value, ... }`, texts quoted,
// optional values as `None` / `Some(...)`, enumerations by variant name. A
// present tarvex_voice_token is written as kTokenMask, never as its value.
inline constexpr std::string_view kTokenMask = "***";

std::string to_text(DictationMode value);
std::string to_text(DictationContextType value);
std::string to_text(const TranscriptPerson& value);
std::string to_text(const TranscriptSpeakerCue& value);
std::string to_text(const PeopleLabel& value);
std::string to_text(const MeetingConfig& value);
std::string to_text(const UserContext& value);
std::string to_text(const DictationTextSelection& value);
std::string to_text(const DictationTextContext& value);
std::string to_text(const DictationActionItem& value);
std::string to_text(const DictationActionItemContext& value);
std::string to_text(const DictationContext& value);
std::string to_text(const DictationConfig& value);
std::string to_text(const Start& value);
std::string to_text(const Pause& value);
std::string to_text(const Resume& value);
std::string to_text(const Stop& value);
std::string to_text(const Replay& value);
std::string to_text(const Check& value);
std::string to_text(const MeetingConfigUpdate& value);
std::string to_text(const LabelPeople& value);
// `Start(Start { ... })` and so on.
std::string to_text(const RpcCommand& value);

}  // namespace tarvex
