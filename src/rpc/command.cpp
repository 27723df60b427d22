#include "rpc/command.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace tarvex {
namespace {

using json::FieldSpec;
using json::Reader;
using json::RecordSpec;

constexpr std::array<std::string_view, 8> kCommandTags = {
    "start", "pause", "resume", "stop", "replay", "check", "meeting_config_update", "label_people"};
constexpr std::array<std::string_view, 2> kDictationModeNames = {"dictation", "quick_edit"};
constexpr std::array<std::string_view, 2> kDictationContextTypeNames = {"text", "action_item"};

// ---------------------------------------------------------------- reading

void read_value(Reader& r, std::string& v) { v = r.read_string(); }
void read_value(Reader& r, bool& v) { v = r.read_bool(); }
void read_value(Reader& r, double& v) { v = r.read_f64(); }
void read_value(Reader& r, DictationMode& v) { v = static_cast<DictationMode>(r.read_unit_enum(kDictationModeNames)); }
void read_value(Reader& r, DictationContextType& v) {
  v = static_cast<DictationContextType>(r.read_unit_enum(kDictationContextTypeNames));
}
void read_value(Reader& r, OtelCarrier& v) {
  r.read_map([&](std::string key) { v.insert_or_assign(std::move(key), r.read_string()); });
}
void read_value(Reader& r, TranscriptPerson& v);
void read_value(Reader& r, TranscriptSpeakerCue& v);
void read_value(Reader& r, PeopleLabel& v);
void read_value(Reader& r, MeetingConfig& v);
void read_value(Reader& r, UserContext& v);
void read_value(Reader& r, DictationTextSelection& v);
void read_value(Reader& r, DictationTextContext& v);
void read_value(Reader& r, DictationActionItem& v);
void read_value(Reader& r, DictationActionItemContext& v);
void read_value(Reader& r, DictationContext& v);
void read_value(Reader& r, DictationConfig& v);

template <class T>
void read_value(Reader& r, std::vector<T>& v) {
  r.read_list([&] {
    T element{};
    read_value(r, element);
    v.push_back(std::move(element));
  });
}

template <class T>
void read_value(Reader& r, std::optional<T>& v) {
  if (r.read_null()) {
    v.reset();
    return;
  }
  T value{};
  read_value(r, value);
  v = std::move(value);
}

void read_num_bands(Reader& r, std::uint64_t& v) {
  v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), json::kKindUsize);
}

// One case of a record's field switch: field i is read into v.member.
#define TARVEX_FIELD(i, member) \
  case i:                       \
    read_value(r, v.member);    \
    break

constexpr FieldSpec kTranscriptPersonFields[] = {
    {"name", true}, {"uuid", true}, {"is_speaker"}, {"is_speaking"}, {"track"}};
void read_value(Reader& r, TranscriptPerson& v) {
  r.read_record({"TranscriptPerson", kTranscriptPersonFields, 2}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, name);
      TARVEX_FIELD(1, uuid);
      TARVEX_FIELD(2, is_speaker);
      TARVEX_FIELD(3, is_speaking);
      TARVEX_FIELD(4, track);
    }
  });
}

constexpr FieldSpec kTranscriptSpeakerCueFields[] = {{"uuid", true}, {"timestamps", true}};
void read_value(Reader& r, TranscriptSpeakerCue& v) {
  r.read_record({"TranscriptSpeakerCue", kTranscriptSpeakerCueFields, 2}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, uuid);
      TARVEX_FIELD(1, timestamps);
    }
  });
}

constexpr FieldSpec kPeopleLabelFields[] = {{"people_id", true}, {"speaker_id", true}};
void read_value(Reader& r, PeopleLabel& v) {
  r.read_record({"PeopleLabel", kPeopleLabelFields, 2}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, people_id);
      TARVEX_FIELD(1, speaker_id);
    }
  });
}

constexpr FieldSpec kMeetingConfigFields[] = {
    {"tarvex_voice_token"}, {"user_people_id"}, {"people"}, {"languages"}, {"hot_words"}};
void read_value(Reader& r, MeetingConfig& v) {
  r.read_record({"MeetingConfig", kMeetingConfigFields, 2}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, tarvex_voice_token);
      TARVEX_FIELD(1, user_people_id);
      TARVEX_FIELD(2, people);
      TARVEX_FIELD(3, languages);
      TARVEX_FIELD(4, hot_words);
    }
  });
}

constexpr FieldSpec kUserContextFields[] = {{"user_name"}, {"local_date"}, {"local_time"}, {"timezone"}};
void read_value(Reader& r, UserContext& v) {
  r.read_record({"UserContext", kUserContextFields, 0}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, user_name);
      TARVEX_FIELD(1, local_date);
      TARVEX_FIELD(2, local_time);
      TARVEX_FIELD(3, timezone);
    }
  });
}

constexpr FieldSpec kDictationTextSelectionFields[] = {{"selected_text"}, {"before_cursor"}, {"after_cursor"}};
void read_value(Reader& r, DictationTextSelection& v) {
  r.read_record({"DictationTextSelection", kDictationTextSelectionFields, 0}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, selected_text);
      TARVEX_FIELD(1, before_cursor);
      TARVEX_FIELD(2, after_cursor);
    }
  });
}

constexpr FieldSpec kDictationTextContextFields[] = {{"current_value", true}, {"selection"}};
void read_value(Reader& r, DictationTextContext& v) {
  r.read_record({"DictationTextContext", kDictationTextContextFields, 1}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, current_value);
      TARVEX_FIELD(1, selection);
    }
  });
}

constexpr FieldSpec kDictationActionItemFields[] = {{"title", true}, {"note"},  {"deadline"},
                                                    {"status"},      {"owner"}, {"related_people"}};
void read_value(Reader& r, DictationActionItem& v) {
  r.read_record({"DictationActionItem", kDictationActionItemFields, 1}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, title);
      TARVEX_FIELD(1, note);
      TARVEX_FIELD(2, deadline);
      TARVEX_FIELD(3, status);
      TARVEX_FIELD(4, owner);
      TARVEX_FIELD(5, related_people);
    }
  });
}

constexpr FieldSpec kDictationActionItemContextFields[] = {{"current_value", true}};
void read_value(Reader& r, DictationActionItemContext& v) {
  r.read_record({"DictationActionItemContext", kDictationActionItemContextFields, 1}, [&](std::size_t i) {
    switch (i) { TARVEX_FIELD(0, current_value); }
  });
}

constexpr FieldSpec kDictationContextFields[] = {{"type", true},        {"text"},
                                                 {"action_item"},       {"is_editing_wiki"},
                                                 {"wiki_person_name"},  {"version"}};
void read_value(Reader& r, DictationContext& v) {
  r.read_record({"DictationContext", kDictationContextFields, 1}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, context_type);
      TARVEX_FIELD(1, text);
      TARVEX_FIELD(2, action_item);
      TARVEX_FIELD(3, is_editing_wiki);
      TARVEX_FIELD(4, wiki_person_name);
      case 5:
        if (r.read_null()) v.version.reset();
        else v.version = r.read_i64();
        break;
    }
  });
}

constexpr FieldSpec kDictationConfigFields[] = {{"tarvex_voice_token"}, {"languages"},       {"hot_words"},
                                                {"mode"},               {"context"},         {"user_context"},
                                                {"audio_input_wav"},    {"enable_resumption"}};
void read_value(Reader& r, DictationConfig& v) {
  r.read_record({"DictationConfig", kDictationConfigFields, 7}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, tarvex_voice_token);
      TARVEX_FIELD(1, languages);
      TARVEX_FIELD(2, hot_words);
      TARVEX_FIELD(3, mode);
      TARVEX_FIELD(4, context);
      TARVEX_FIELD(5, user_context);
      TARVEX_FIELD(6, audio_input_wav);
      TARVEX_FIELD(7, enable_resumption);
    }
  });
}

constexpr FieldSpec kStartFields[] = {{"session_id", true},   {"user_id", true},       {"device_id", true},
                                      {"dictation_config"},   {"meeting_config"},      {"audio_output"},
                                      {"checkpoint"},         {"enable_meeting_analysis"}, {"num_bands", true},
                                      {"otel_carrier", true}};
Start read_start(Reader& r) {
  Start v;
  r.read_record({"Start", kStartFields, 10}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, user_id);
      TARVEX_FIELD(2, device_id);
      TARVEX_FIELD(3, dictation_config);
      TARVEX_FIELD(4, meeting_config);
      TARVEX_FIELD(5, audio_output);
      TARVEX_FIELD(6, checkpoint);
      TARVEX_FIELD(7, enable_meeting_analysis);
      case 8: read_num_bands(r, v.num_bands); break;
      TARVEX_FIELD(9, otel_carrier);
    }
  });
  return v;
}

constexpr FieldSpec kSessionFields[] = {{"session_id", true}, {"user_id", true}, {"device_id", true}};
// Pause, Resume and Stop share their shape.
template <class T>
T read_session_command(Reader& r, std::string_view name) {
  T v;
  r.read_record({name, kSessionFields, 3}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, user_id);
      TARVEX_FIELD(2, device_id);
    }
  });
  return v;
}

constexpr FieldSpec kReplayFields[] = {{"session_id", true}, {"user_id", true}, {"device_id", true},
                                       {"checkpoint", true}, {"num_bands", true}, {"meeting_config"},
                                       {"rate_limit_hz"},    {"otel_carrier", true}};
Replay read_replay(Reader& r) {
  Replay v;
  r.read_record({"Replay", kReplayFields, 8}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, user_id);
      TARVEX_FIELD(2, device_id);
      TARVEX_FIELD(3, checkpoint);
      case 4: read_num_bands(r, v.num_bands); break;
      TARVEX_FIELD(5, meeting_config);
      case 6:
        if (r.read_null()) v.rate_limit_hz.reset();
        else v.rate_limit_hz = static_cast<std::uint32_t>(
                 r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), json::kKindU32));
        break;
      TARVEX_FIELD(7, otel_carrier);
    }
  });
  return v;
}

constexpr FieldSpec kCheckFields[] = {{"session_id", true},
                                      {"user_id", true},
                                      {"device_id", true},
                                      {"request_microphone_permission", true},
                                      {"request_screenshot_permission", true},
                                      {"request_system_audio_permission", true},
                                      {"request_accessibility_permission", true}};
Check read_check(Reader& r) {
  Check v;
  r.read_record({"Check", kCheckFields, 7}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, user_id);
      TARVEX_FIELD(2, device_id);
      TARVEX_FIELD(3, request_microphone_permission);
      TARVEX_FIELD(4, request_screenshot_permission);
      TARVEX_FIELD(5, request_system_audio_permission);
      TARVEX_FIELD(6, request_accessibility_permission);
    }
  });
  return v;
}

constexpr FieldSpec kMeetingConfigUpdateFields[] = {{"session_id", true}, {"people"}, {"speaker_cues"}};
MeetingConfigUpdate read_meeting_config_update(Reader& r) {
  MeetingConfigUpdate v;
  r.read_record({"MeetingConfigUpdate", kMeetingConfigUpdateFields, 1}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, people);
      TARVEX_FIELD(2, speaker_cues);
    }
  });
  return v;
}

constexpr FieldSpec kLabelPeopleFields[] = {{"session_id", true}, {"user_id", true}, {"labels", true}};
LabelPeople read_label_people(Reader& r) {
  LabelPeople v;
  r.read_record({"LabelPeople", kLabelPeopleFields, 3}, [&](std::size_t i) {
    switch (i) {
      TARVEX_FIELD(0, session_id);
      TARVEX_FIELD(1, user_id);
      TARVEX_FIELD(2, labels);
    }
  });
  return v;
}

#undef TARVEX_FIELD

RpcCommand read_command(Reader& r) {
  std::optional<RpcCommand> command;
  r.read_tagged(kCommandTags, [&](std::size_t tag) {
    switch (tag) {
      case 0: command = read_start(r); break;
      case 1: command = read_session_command<Pause>(r, "Pause"); break;
      case 2: command = read_session_command<Resume>(r, "Resume"); break;
      case 3: command = read_session_command<Stop>(r, "Stop"); break;
      case 4: command = read_replay(r); break;
      case 5: command = read_check(r); break;
      case 6: command = read_meeting_config_update(r); break;
      default: command = read_label_people(r); break;
    }
  });
  return std::move(*command);
}

// ---------------------------------------------------------------- text forms

// Rust-like debug form of a double: plain decimals in [1e-4, 1e16), else
// scientific ("1e16", "2.5e-5").
std::string debug_double(double v) {
  double a = std::fabs(v);
  if (!std::isfinite(v) || a == 0.0 || (a >= 1e-4 && a < 1e16)) return json::float_text(v);
  std::string digits;
  int point = 0;
  json::shortest_decimal(a, digits, point);
  std::string out = std::signbit(v) ? "-" : "";
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(point - 1);
}

std::string text_of(const std::string& v) { return log::debug_quote(v); }
std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(double v) { return debug_double(v); }
std::string text_of(std::uint64_t v) { return std::to_string(v); }
std::string text_of(std::uint32_t v) { return std::to_string(v); }
std::string text_of(std::int64_t v) { return std::to_string(v); }
std::string text_of(DictationMode v) { return to_text(v); }
std::string text_of(DictationContextType v) { return to_text(v); }
template <class T>
  requires requires(const T& t) { to_text(t); }
std::string text_of(const T& v) {
  return to_text(v);
}
std::string text_of(const OtelCarrier& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += text_of(k) + ": " + text_of(v);
  }
  return out + "}";
}
template <class T>
std::string text_of(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += text_of(v[i]);
  }
  return out + "]";
}
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? "Some(" + text_of(*v) + ")" : "None";
}
std::string token_text(const std::optional<std::string>& token) {
  return token ? "Some(" + std::string(kTokenMask) + ")" : "None";
}

class StructText {
 public:
  explicit StructText(std::string_view name) : out_(name) { out_ += " { "; }
  StructText& field(std::string_view name, const std::string& value_text) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value_text;
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

template <class T>
std::string session_command_text(std::string_view name, const T& v) {
  return StructText(name)
      .field("session_id", text_of(v.session_id))
      .field("user_id", text_of(v.user_id))
      .field("device_id", text_of(v.device_id))
      .done();
}

// ---------------------------------------------------------------- JSON writing

using Json = nlohmann::ordered_json;

template <class T>
void put(Json& obj, const char* key, const std::optional<T>& v);
Json to_json(const std::string& v) { return v; }
Json to_json(bool v) { return v; }
Json to_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json to_json(DictationMode v) { return std::string(kDictationModeNames[static_cast<std::size_t>(v)]); }
Json to_json(DictationContextType v) {
  return std::string(kDictationContextTypeNames[static_cast<std::size_t>(v)]);
}
Json to_json(const OtelCarrier& m) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  return obj;
}
template <class T>
Json to_json(const std::vector<T>& v);

Json to_json(const TranscriptPerson& v) {
  Json o = {{"name", v.name}, {"uuid", v.uuid}};
  put(o, "is_speaker", v.is_speaker);
  put(o, "is_speaking", v.is_speaking);
  put(o, "track", v.track);
  return o;
}
Json to_json(const TranscriptSpeakerCue& v) { return {{"uuid", v.uuid}, {"timestamps", to_json(v.timestamps)}}; }
Json to_json(const PeopleLabel& v) { return {{"people_id", v.people_id}, {"speaker_id", v.speaker_id}}; }
Json to_json(const MeetingConfig& v) {
  Json o = Json::object();
  put(o, "tarvex_voice_token", v.tarvex_voice_token);
  put(o, "user_people_id", v.user_people_id);
  put(o, "people", v.people);
  put(o, "languages", v.languages);
  put(o, "hot_words", v.hot_words);
  return o;
}
Json to_json(const UserContext& v) {
  Json o = Json::object();
  put(o, "user_name", v.user_name);
  put(o, "local_date", v.local_date);
  put(o, "local_time", v.local_time);
  put(o, "timezone", v.timezone);
  return o;
}
Json to_json(const DictationTextSelection& v) {
  Json o = Json::object();
  put(o, "selected_text", v.selected_text);
  put(o, "before_cursor", v.before_cursor);
  put(o, "after_cursor", v.after_cursor);
  return o;
}
Json to_json(const DictationTextContext& v) {
  Json o = {{"current_value", v.current_value}};
  put(o, "selection", v.selection);
  return o;
}
Json to_json(const DictationActionItem& v) {
  Json o = {{"title", v.title}};
  put(o, "note", v.note);
  put(o, "deadline", v.deadline);
  put(o, "status", v.status);
  put(o, "owner", v.owner);
  put(o, "related_people", v.related_people);
  return o;
}
Json to_json(const DictationActionItemContext& v) { return {{"current_value", to_json(v.current_value)}}; }
Json to_json(std::int64_t v) { return v; }
Json to_json(const DictationContext& v) {
  Json o = {{"type", to_json(v.context_type)}};
  put(o, "text", v.text);
  put(o, "action_item", v.action_item);
  put(o, "is_editing_wiki", v.is_editing_wiki);
  put(o, "wiki_person_name", v.wiki_person_name);
  put(o, "version", v.version);
  return o;
}
Json to_json(const DictationConfig& v) {
  Json o = Json::object();
  put(o, "tarvex_voice_token", v.tarvex_voice_token);
  put(o, "languages", v.languages);
  put(o, "hot_words", v.hot_words);
  put(o, "mode", v.mode);
  put(o, "context", v.context);
  put(o, "user_context", v.user_context);
  put(o, "audio_input_wav", v.audio_input_wav);
  o["enable_resumption"] = v.enable_resumption;
  return o;
}
Json to_json(std::uint32_t v) { return v; }

template <class T>
Json to_json(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(to_json(e));
  return a;
}
template <class T>
void put(Json& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = to_json(*v);
}

Json session_json(const auto& v) {
  return {{"session_id", v.session_id}, {"user_id", v.user_id}, {"device_id", v.device_id}};
}

Json payload_json(const Start& v) {
  Json o = session_json(v);
  put(o, "dictation_config", v.dictation_config);
  put(o, "meeting_config", v.meeting_config);
  put(o, "audio_output", v.audio_output);
  put(o, "checkpoint", v.checkpoint);
  put(o, "enable_meeting_analysis", v.enable_meeting_analysis);
  o["num_bands"] = v.num_bands;
  o["otel_carrier"] = to_json(v.otel_carrier);
  return o;
}
Json payload_json(const Pause& v) { return session_json(v); }
Json payload_json(const Resume& v) { return session_json(v); }
Json payload_json(const Stop& v) { return session_json(v); }
Json payload_json(const Replay& v) {
  Json o = session_json(v);
  o["checkpoint"] = v.checkpoint;
  o["num_bands"] = v.num_bands;
  put(o, "meeting_config", v.meeting_config);
  put(o, "rate_limit_hz", v.rate_limit_hz);
  o["otel_carrier"] = to_json(v.otel_carrier);
  return o;
}
Json payload_json(const Check& v) {
  Json o = session_json(v);
  o["request_microphone_permission"] = v.request_microphone_permission;
  o["request_screenshot_permission"] = v.request_screenshot_permission;
  o["request_system_audio_permission"] = v.request_system_audio_permission;
  o["request_accessibility_permission"] = v.request_accessibility_permission;
  return o;
}
Json payload_json(const MeetingConfigUpdate& v) {
  Json o = {{"session_id", v.session_id}};
  put(o, "people", v.people);
  put(o, "speaker_cues", v.speaker_cues);
  return o;
}
Json payload_json(const LabelPeople& v) {
  return {{"session_id", v.session_id}, {"user_id", v.user_id}, {"labels", to_json(v.labels)}};
}

}  // namespace

std::string_view command_tag(const RpcCommand& command) { return kCommandTags[command.index()]; }

std::expected<RpcCommand, json::ParseError> deserialize_command(std::string_view text) {
  return json::parse<RpcCommand>(text, read_command);
}

std::expected<RpcCommand, std::string> parse_command(std::string_view text) {
  auto parsed = deserialize_command(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

std::string serialize_command(const RpcCommand& command) {
  Json envelope = Json::object();
  envelope[std::string(command_tag(command))] = std::visit([](const auto& p) { return payload_json(p); }, command);
  // Texts are UTF-8 when parsed; a hand-built one with stray bytes is written
  // with replacement characters rather than failing.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_text(DictationMode value) { return value == DictationMode::Dictation ? "Dictation" : "QuickEdit"; }
std::string to_text(DictationContextType value) {
  return value == DictationContextType::Text ? "Text" : "ActionItem";
}

std::string to_text(const TranscriptPerson& v) {
  return StructText("TranscriptPerson")
      .field("name", text_of(v.name))
      .field("uuid", text_of(v.uuid))
      .field("is_speaker", text_of(v.is_speaker))
      .field("is_speaking", text_of(v.is_speaking))
      .field("track", text_of(v.track))
      .done();
}

std::string to_text(const TranscriptSpeakerCue& v) {
  return StructText("TranscriptSpeakerCue").field("uuid", text_of(v.uuid)).field("timestamps", text_of(v.timestamps)).done();
}

std::string to_text(const PeopleLabel& v) {
  return StructText("PeopleLabel")
      .field("people_id", text_of(v.people_id))
      .field("speaker_id", text_of(v.speaker_id))
      .done();
}

std::string to_text(const MeetingConfig& v) {
  return StructText("MeetingConfig")
      .field("tarvex_voice_token", token_text(v.tarvex_voice_token))
      .field("user_people_id", text_of(v.user_people_id))
      .field("people", text_of(v.people))
      .field("languages", text_of(v.languages))
      .field("hot_words", text_of(v.hot_words))
      .done();
}

std::string to_text(const UserContext& v) {
  return StructText("UserContext")
      .field("user_name", text_of(v.user_name))
      .field("local_date", text_of(v.local_date))
      .field("local_time", text_of(v.local_time))
      .field("timezone", text_of(v.timezone))
      .done();
}

std::string to_text(const DictationTextSelection& v) {
  return StructText("DictationTextSelection")
      .field("selected_text", text_of(v.selected_text))
      .field("before_cursor", text_of(v.before_cursor))
      .field("after_cursor", text_of(v.after_cursor))
      .done();
}

std::string to_text(const DictationTextContext& v) {
  return StructText("DictationTextContext")
      .field("current_value", text_of(v.current_value))
      .field("selection", text_of(v.selection))
      .done();
}

std::string to_text(const DictationActionItem& v) {
  return StructText("DictationActionItem")
      .field("title", text_of(v.title))
      .field("note", text_of(v.note))
      .field("deadline", text_of(v.deadline))
      .field("status", text_of(v.status))
      .field("owner", text_of(v.owner))
      .field("related_people", text_of(v.related_people))
      .done();
}

std::string to_text(const DictationActionItemContext& v) {
  return StructText("DictationActionItemContext").field("current_value", text_of(v.current_value)).done();
}

std::string to_text(const DictationContext& v) {
  return StructText("DictationContext")
      .field("context_type", text_of(v.context_type))
      .field("text", text_of(v.text))
      .field("action_item", text_of(v.action_item))
      .field("is_editing_wiki", text_of(v.is_editing_wiki))
      .field("wiki_person_name", text_of(v.wiki_person_name))
      .field("version", text_of(v.version))
      .done();
}

std::string to_text(const DictationConfig& v) {
  return StructText("DictationConfig")
      .field("tarvex_voice_token", token_text(v.tarvex_voice_token))
      .field("languages", text_of(v.languages))
      .field("hot_words", text_of(v.hot_words))
      .field("mode", text_of(v.mode))
      .field("context", text_of(v.context))
      .field("user_context", text_of(v.user_context))
      .field("audio_input_wav", text_of(v.audio_input_wav))
      .field("enable_resumption", text_of(v.enable_resumption))
      .done();
}

std::string to_text(const Start& v) {
  return StructText("Start")
      .field("session_id", text_of(v.session_id))
      .field("user_id", text_of(v.user_id))
      .field("device_id", text_of(v.device_id))
      .field("dictation_config", text_of(v.dictation_config))
      .field("meeting_config", text_of(v.meeting_config))
      .field("audio_output", text_of(v.audio_output))
      .field("checkpoint", text_of(v.checkpoint))
      .field("enable_meeting_analysis", text_of(v.enable_meeting_analysis))
      .field("num_bands", text_of(v.num_bands))
      .field("otel_carrier", text_of(v.otel_carrier))
      .done();
}

std::string to_text(const Pause& v) { return session_command_text("Pause", v); }
std::string to_text(const Resume& v) { return session_command_text("Resume", v); }
std::string to_text(const Stop& v) { return session_command_text("Stop", v); }

std::string to_text(const Replay& v) {
  return StructText("Replay")
      .field("session_id", text_of(v.session_id))
      .field("user_id", text_of(v.user_id))
      .field("device_id", text_of(v.device_id))
      .field("checkpoint", text_of(v.checkpoint))
      .field("num_bands", text_of(v.num_bands))
      .field("meeting_config", text_of(v.meeting_config))
      .field("rate_limit_hz", text_of(v.rate_limit_hz))
      .field("otel_carrier", text_of(v.otel_carrier))
      .done();
}

std::string to_text(const Check& v) {
  return StructText("Check")
      .field("session_id", text_of(v.session_id))
      .field("user_id", text_of(v.user_id))
      .field("device_id", text_of(v.device_id))
      .field("request_microphone_permission", text_of(v.request_microphone_permission))
      .field("request_screenshot_permission", text_of(v.request_screenshot_permission))
      .field("request_system_audio_permission", text_of(v.request_system_audio_permission))
      .field("request_accessibility_permission", text_of(v.request_accessibility_permission))
      .done();
}

std::string to_text(const MeetingConfigUpdate& v) {
  return StructText("MeetingConfigUpdate")
      .field("session_id", text_of(v.session_id))
      .field("people", text_of(v.people))
      .field("speaker_cues", text_of(v.speaker_cues))
      .done();
}

std::string to_text(const LabelPeople& v) {
  return StructText("LabelPeople")
      .field("session_id", text_of(v.session_id))
      .field("user_id", text_of(v.user_id))
      .field("labels", text_of(v.labels))
      .done();
}

std::string to_text(const RpcCommand& value) {
  return std::visit(
      [](const auto& payload) {
        std::string name = to_text(payload);
        std::string record = name.substr(0, name.find(' '));
        return record + "(" + name + ")";
      },
      value);
}

}  // namespace tarvex
