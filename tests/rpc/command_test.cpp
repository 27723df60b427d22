#include "rpc/command.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace tarvex;

namespace {

// A pause payload of 48 characters; `{"pause":` is 9.
const std::string kIds = R"({"session_id":"s","user_id":"u","device_id":"d")";
const std::string kPause = R"({"pause":)" + kIds + "}}";

std::string start_with(const std::string& extra) {
  return R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":4,"otel_carrier":{})" + extra + "}}";
}
std::string dictation_with(const std::string& config) { return start_with(R"(,"dictation_config":)" + config); }
std::string replay_with(const std::string& extra) {
  return R"({"replay":{"session_id":"s","user_id":"u","device_id":"d","checkpoint":"c","num_bands":4,"otel_carrier":{})" +
         extra + "}}";
}
std::string check_with(const std::string& flags) {
  return R"({"check":{"session_id":"s","user_id":"u","device_id":"d",)" + flags + "}}";
}
const std::string kFlags3 =
    R"("request_microphone_permission":true,"request_screenshot_permission":false,"request_system_audio_permission":true)";

std::string error_of(const std::string& text) {
  auto r = parse_command(text);
  if (r) return "parsed: " + to_text(*r);
  return r.error();
}

template <class T>
T parsed_as(const std::string& text) {
  auto r = parse_command(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error());
  if (!r || !std::holds_alternative<T>(*r)) return T{};
  return std::get<T>(*r);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

const std::string kTags =
    "expected one of `start`, `pause`, `resume`, `stop`, `replay`, `check`, `meeting_config_update`, `label_people`";

}  // namespace

TEST(CommandParse, ErrorTable) {
  const std::vector<ErrorCase> cases = {
      // envelope
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"bare tag string", R"("stop")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"bare unknown tag", R"("halt")", "unknown variant `halt`, " + kTags + " at line 1 column 6"},
      {"unknown tag", R"({"Start":{}})", "unknown variant `Start`, " + kTags + " at line 1 column 8"},
      {"empty envelope", "{}", "expected value at line 1 column 2"},
      {"number as tag", R"({1:{}})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"null as tag", R"({null:{}})", "invalid type: null, expected variant identifier at line 1 column 5"},
      {"array envelope", "[]", "expected value at line 1 column 1"},
      {"no colon", R"({"stop" {}})", "expected `:` at line 1 column 9"},
      {"two members", R"({"stop":)" + kIds + R"(},"start":{}})", "expected value at line 1 column 56"},
      {"stray letter after command", kPause + "x", "trailing characters at line 1 column 59"},
      {"second value after command", kPause + " {}", "trailing characters at line 1 column 60"},
      {"envelope not closed", R"({"stop":)" + kIds + "}", "EOF while parsing an object at line 1 column 56"},
      {"payload missing", R"({"stop":)", "EOF while parsing a value at line 1 column 8"},

      // record forms
      {"missing field", R"({"pause":{"session_id":"s","user_id":"u"}})",
       "missing field `device_id` at line 1 column 41"},
      {"duplicate field", R"({"pause":{"session_id":"s","session_id":"t","user_id":"u","device_id":"d"}})",
       "duplicate field `session_id` at line 1 column 39"},
      {"record as null", R"({"pause":null})", "invalid type: null, expected struct Pause at line 1 column 13"},
      {"record as string", R"({"pause":"s"})", "invalid type: string \"s\", expected struct Pause at line 1 column 12"},
      {"record as number", R"({"pause":5})", "invalid type: integer `5`, expected struct Pause at line 1 column 10"},
      {"array too short", R"({"pause":["s"]})", "invalid length 1, expected struct Pause with 3 elements at line 1 column 14"},
      {"array empty", R"({"pause":[]})", "invalid length 0, expected struct Pause with 3 elements at line 1 column 11"},
      {"array too long", R"({"pause":["s","u","d","x"]})", "trailing characters at line 1 column 23"},
      {"array trailing comma at end", R"({"pause":["s","u","d",]})", "trailing comma at line 1 column 23"},
      {"array trailing comma inside", R"({"pause":["s",]})", "trailing comma at line 1 column 15"},
      {"array missing comma", R"({"pause":["s" "u"]})", "expected `,` or `]` at line 1 column 15"},
      {"array closed by brace", R"({"pause":["s","u","d"}})", "trailing characters at line 1 column 22"},
      {"one element record", R"({"label_people":{"session_id":"s","user_id":"u","labels":[{"people_id":"p"}]}})",
       "missing field `speaker_id` at line 1 column 75"},
      {"singular element text",
       dictation_with(R"({"context":{"type":"action_item","action_item":[]}})"),
       "invalid length 0, expected struct DictationActionItemContext with 1 element at line 1 column 157"},

      // value kinds
      {"integer for text", R"({"pause":{"session_id":1}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"boolean for text", R"({"pause":{"session_id":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 27"},
      {"list for text", R"({"pause":{"session_id":["a"]}})", "invalid type: sequence, expected a string at line 1 column 23"},
      {"map for text", R"({"pause":{"session_id":{}}})", "invalid type: map, expected a string at line 1 column 23"},
      {"string for flag", check_with(kFlags3 + R"(,"request_accessibility_permission":"yes")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 211"},
      {"null for flag", check_with(kFlags3 + R"(,"request_accessibility_permission":null)"),
       "invalid type: null, expected a boolean at line 1 column 210"},
      {"missing flag", check_with(kFlags3), "missing field `request_accessibility_permission` at line 1 column 171"},
      {"missing user_id reported before num_bands",
       R"({"start":{"session_id":"s","device_id":"d","otel_carrier":{}}})",
       "missing field `user_id` at line 1 column 61"},
      {"negative count", R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":-1,"otel_carrier":{}}})",
       "invalid value: integer `-1`, expected usize at line 1 column 71"},
      {"fraction for count",
       R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":4.0,"otel_carrier":{}}})",
       "invalid type: floating point `4.0`, expected usize at line 1 column 72"},
      {"exponent for count",
       R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":4e0,"otel_carrier":{}}})",
       "invalid type: floating point `4.0`, expected usize at line 1 column 72"},
      {"count beyond 64 bits",
       R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":18446744073709551616,"otel_carrier":{}}})",
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 89"},
      {"count out of double range",
       R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":1e999,"otel_carrier":{}}})",
       "number out of range at line 1 column 74"},
      {"string for count", R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":"4","otel_carrier":{}}})",
       "invalid type: string \"4\", expected usize at line 1 column 72"},
      {"rate above 32 bits", replay_with(R"(,"rate_limit_hz":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 133"},
      {"negative rate", replay_with(R"(,"rate_limit_hz":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 125"},
      {"null map", R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":4,"otel_carrier":null}})",
       "invalid type: null, expected a map at line 1 column 90"},
      {"number in map", R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":4,"otel_carrier":{"a":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 92"},
      {"null list", R"({"label_people":{"session_id":"s","user_id":"u","labels":null}})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {"string in doubles",
       R"({"meeting_config_update":{"session_id":"s","speaker_cues":[{"uuid":"u","timestamps":["x"]}]}})",
       "invalid type: string \"x\", expected f64 at line 1 column 88"},
      {"fraction for version", dictation_with(R"({"context":{"type":"text","version":1.5}})"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 147"},
      {"version above signed range", dictation_with(R"({"context":{"type":"text","version":9223372036854775808}})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 163"},
      {"version below signed range", dictation_with(R"({"context":{"type":"text","version":-9223372036854775809}})"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 164"},
      {"null default-false flag", dictation_with(R"({"enable_resumption":null})"),
       "invalid type: null, expected a boolean at line 1 column 133"},
      {"dictation array too short", dictation_with("[null,null,null,null,null,null]"),
       "invalid length 6, expected struct DictationConfig with 8 elements at line 1 column 139"},

      // enumerations
      {"capitalised mode", dictation_with(R"({"mode":"Quick_Edit"})"),
       "unknown variant `Quick_Edit`, expected `dictation` or `quick_edit` at line 1 column 128"},
      {"unknown mode key", dictation_with(R"({"mode":{"dictate":null}})"),
       "unknown variant `dictate`, expected `dictation` or `quick_edit` at line 1 column 126"},
      {"mode member not null", dictation_with(R"({"mode":{"quick_edit":1}})"),
       "invalid type: integer `1`, expected unit at line 1 column 131"},
      {"mode object with two members", dictation_with(R"({"mode":{"quick_edit":null,"x":1}})"),
       "expected value at line 1 column 134"},
      {"mode as number", dictation_with(R"({"mode":5})"), "expected value at line 1 column 117"},
      {"unknown context type", dictation_with(R"({"context":{"type":"image"}})"),
       "unknown variant `image`, expected `text` or `action_item` at line 1 column 134"},
      {"context type as null", dictation_with(R"({"context":{"type":null}})"), "expected value at line 1 column 128"},
      {"context_type is not the key", dictation_with(R"({"context":{"context_type":"text"}})"),
       "missing field `type` at line 1 column 142"},

      // JSON syntax
      {"unterminated string", R"({"pause":{"session_id":"abc)", "EOF while parsing a string at line 1 column 27"},
      {"control character", "{\"pause\":{\"session_id\":\"a\tb\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
      {"newline in string moves the line", "{\"pause\":{\"session_id\":\"a\nb\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"bad escape", R"({"pause":{"session_id":"a\q"}})", "invalid escape at line 1 column 27"},
      {"bad hex escape", R"({"pause":{"session_id":"\u12G4"}})", "invalid escape at line 1 column 30"},
      {"short hex escape", R"({"pause":{"session_id":"\u12)", "EOF while parsing a string at line 1 column 28"},
      {"lone trailing surrogate", R"({"pause":{"session_id":"\udc00"}})",
       "lone leading surrogate in hex escape at line 1 column 30"},
      {"leading surrogate alone", R"({"pause":{"session_id":"\ud800x"}})",
       "unexpected end of hex escape at line 1 column 31"},
      {"leading surrogate with non-surrogate", R"({"pause":{"session_id":"\ud800\u0041"}})",
       "lone leading surrogate in hex escape at line 1 column 36"},
      {"invalid utf-8", "{\"pause\":{\"session_id\":\"a\xff\"}}", "invalid unicode code point at line 1 column 26"},
      {"key not a string", R"({"pause":{1:2}})", "key must be a string at line 1 column 11"},
      {"object trailing comma", R"({"pause":{"session_id":"s",}})", "trailing comma at line 1 column 28"},
      {"object missing comma", R"({"pause":{"session_id":"s" "user_id":"u"}})", "expected `,` or `}` at line 1 column 28"},
      {"object missing colon", R"({"pause":{"session_id" "s"}})", "expected `:` at line 1 column 24"},
      {"misspelled literal", R"({"pause":{"x":nul,)" + kIds.substr(1) + "}}", "expected ident at line 1 column 18"},
      {"leading zero", R"({"pause":{"x":01})", "invalid number at line 1 column 16"},
      {"minus alone", R"({"pause":{"x":-})", "invalid number at line 1 column 16"},
      {"point without digits", R"({"pause":{"x":1.})", "invalid number at line 1 column 17"},
      {"exponent without digits", R"({"pause":{"x":1e})", "invalid number at line 1 column 17"},
      {"skipped list trailing comma", R"({"pause":{"x":[1,]})", "expected value at line 1 column 18"},
      {"skipped object trailing comma", R"({"pause":{"x":{"a":1,}})", "key must be a string at line 1 column 22"},
      {"skipped list missing comma", R"({"pause":{"x":[1 2]})", "expected `,` or `]` at line 1 column 18"},
      {"skipped value cut off", R"({"pause":{"x":[{"a":[)", "EOF while parsing a list at line 1 column 21"},
      {"skipped list cut off", R"({"pause":{"x":[1)", "EOF while parsing a list at line 1 column 16"},
      {"skipped control character", "{\"pause\":{\"x\":\"a\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"object cut off", R"({"pause":{"session_id":"s")", "EOF while parsing an object at line 1 column 26"},
      {"list cut off", R"({"label_people":{"session_id":"s","user_id":"u","labels":[)",
       "EOF while parsing a list at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.name << ": " << c.text;
}

TEST(CommandParse, AcceptedForms) {
  // An unknown key's value may be any well-formed JSON.
  auto pause = parsed_as<Pause>(R"({"pause":{"session_id":"s","extra":[1,{"a":[true,null,"x\"]"]}],"user_id":"u","device_id":"d"}})");
  EXPECT_EQ(pause, (Pause{"s", "u", "d"}));

  EXPECT_EQ(parsed_as<Pause>(R"( {"pause" : [ "s" , "u" , "d" ] } )" "\r\n\t"), (Pause{"s", "u", "d"}));
  EXPECT_EQ(parsed_as<Stop>(R"({"stop":)" + kIds + "}}"), (Stop{"s", "u", "d"}));
  EXPECT_EQ(parsed_as<Resume>(R"({"resume":)" + kIds + "}}"), (Resume{"s", "u", "d"}));

  // Escapes decode; a surrogate pair becomes one code point.
  EXPECT_EQ(parsed_as<Pause>(R"({"pause":["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","\u0000","d"]})").session_id,
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parsed_as<Pause>(R"({"pause":["s","\u0000","d"]})").user_id, std::string(1, '\0'));

  auto start = parsed_as<Start>(start_with(R"(,"enable_meeting_analysis":null)"));
  EXPECT_FALSE(start.enable_meeting_analysis.has_value());
  EXPECT_TRUE(start.otel_carrier.empty());
  EXPECT_EQ(start.num_bands, 4u);

  auto carrier = parsed_as<Start>(
      R"({"start":{"session_id":"s","user_id":"u","device_id":"d","num_bands":0,"otel_carrier":{"k":"1","j":"x","k":"2"}}})");
  EXPECT_EQ(carrier.otel_carrier, (OtelCarrier{{"k", "2"}, {"j", "x"}}));

  auto max_bands = parsed_as<Start>(
      R"({"start":{"session_id":"","user_id":"","device_id":"","num_bands":18446744073709551615,"otel_carrier":{}}})");
  EXPECT_EQ(max_bands.num_bands, std::numeric_limits<std::uint64_t>::max());

  auto start_array = parsed_as<Start>(R"({"start":["s","u","d",null,{},null,"cp",true,8,{"a":"b"}]})");
  EXPECT_EQ(start_array.meeting_config, MeetingConfig{});
  EXPECT_EQ(start_array.checkpoint, "cp");
  EXPECT_EQ(start_array.enable_meeting_analysis, true);

  EXPECT_EQ(parsed_as<Replay>(replay_with(R"(,"rate_limit_hz":4294967295)")).rate_limit_hz, 4294967295u);
  EXPECT_FALSE(parsed_as<Replay>(replay_with(R"(,"rate_limit_hz":null)")).rate_limit_hz.has_value());
  EXPECT_EQ(parsed_as<Replay>(replay_with(R"(,"rate_limit_hz":-0)")).rate_limit_hz, 0u);

  auto mcu = parsed_as<MeetingConfigUpdate>(R"({"meeting_config_update":["s"]})");
  EXPECT_EQ(mcu, (MeetingConfigUpdate{"s", std::nullopt, std::nullopt}));
  auto cues = parsed_as<MeetingConfigUpdate>(
      R"({"meeting_config_update":{"session_id":"s","speaker_cues":[{"uuid":"u","timestamps":[1,2.5,-3]}],"people":[["n","id"]]}})");
  ASSERT_TRUE(cues.speaker_cues.has_value());
  EXPECT_EQ((*cues.speaker_cues)[0].timestamps, (std::vector<double>{1.0, 2.5, -3.0}));
  EXPECT_EQ(cues.people, (std::vector<TranscriptPerson>{{"n", "id", std::nullopt, std::nullopt, std::nullopt}}));

  EXPECT_TRUE(parsed_as<LabelPeople>(R"({"label_people":{"session_id":"s","user_id":"u","labels":[]}})").labels.empty());

  auto quick = parsed_as<Start>(dictation_with(R"({"mode":{"quick_edit":null}})"));
  auto quick_string = parsed_as<Start>(dictation_with(R"({"mode":"quick_edit"})"));
  EXPECT_EQ(quick, quick_string);
  EXPECT_EQ(quick.dictation_config->mode, DictationMode::QuickEdit);
  EXPECT_FALSE(quick.dictation_config->enable_resumption);
  EXPECT_FALSE(parsed_as<Start>(dictation_with(R"({"mode":null})")).dictation_config->mode.has_value());

  auto seven = parsed_as<Start>(dictation_with(R"([null,null,null,"dictation",{"type":"text"},[],null])"));
  ASSERT_TRUE(seven.dictation_config.has_value());
  EXPECT_FALSE(seven.dictation_config->enable_resumption);
  EXPECT_EQ(seven.dictation_config->mode, DictationMode::Dictation);
  EXPECT_EQ(seven.dictation_config->user_context, UserContext{});

  auto min_version = parsed_as<Start>(dictation_with(R"({"context":{"type":"text","version":-9223372036854775808}})"));
  EXPECT_EQ(min_version.dictation_config->context->version, std::numeric_limits<std::int64_t>::min());

  // Nothing beyond the form is checked.
  auto empty = parsed_as<Check>(
      R"({"check":["","","",false,false,false,false]})");
  EXPECT_EQ(empty, Check{});
}

TEST(CommandParse, UnknownValuesOfAnyDepthAreSkippedWithoutRecursion) {
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto pause_with = [](const std::string& value) {
    return R"({"pause":{"session_id":"s","deep":)" + value + R"(,"user_id":"u","device_id":"d"}})";
  };
  EXPECT_EQ(parsed_as<Pause>(pause_with(nested(200, "[", "]"))), (Pause{"s", "u", "d"}));
  EXPECT_EQ(parsed_as<Pause>(pause_with(nested(1'000'000, "[", "]"))), (Pause{"s", "u", "d"}));
  EXPECT_EQ(parsed_as<Pause>(pause_with(nested(1'000'000, R"({"a":[)", "]}"))), (Pause{"s", "u", "d"}));

  // Unclosed: the error comes back instead of a crash.
  std::string open(1'000'000, '[');
  EXPECT_EQ(error_of(R"({"pause":{"deep":)" + open),
            "EOF while parsing a list at line 1 column " + std::to_string(17 + open.size()));

  // Deep nesting where a known value stands is refused at its first bracket.
  EXPECT_EQ(error_of(R"({"pause":{"session_id":)" + open),
            "invalid type: sequence, expected a string at line 1 column 23");
  EXPECT_EQ(error_of(start_with(R"(,"meeting_config":{"people":)" + open)),
            "invalid type: sequence, expected a string at line 1 column 118");
}

TEST(CommandParse, EveryPrefixOfACommandFailsCleanly) {
  const std::string full = dictation_with(
      R"({"tarvex_voice_token":"t","languages":["en"],"mode":{"quick_edit":null},"context":{"type":"text","text":{"current_value":"v","selection":{"selected_text":"x"}},"version":-2},"user_context":{"timezone":"UTC"},"enable_resumption":true})");
  ASSERT_TRUE(parse_command(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = parse_command(std::string_view(full).substr(0, n));
    EXPECT_FALSE(r.has_value()) << n;
  }
}

namespace {

Start full_start() {
  Start s;
  s.session_id = "rec-1";
  s.user_id = "user \"quoted\" \\ back";
  s.device_id = "dev\n\t\x01\xc3\xa9";
  DictationConfig d;
  d.tarvex_voice_token = "dictation-secret-456";
  d.languages = std::vector<std::string>{"en", "de"};
  d.hot_words = std::vector<std::string>{};
  d.mode = DictationMode::QuickEdit;
  DictationContext ctx;
  ctx.context_type = DictationContextType::ActionItem;
  ctx.text = DictationTextContext{"current", DictationTextSelection{"sel", std::nullopt, "after"}};
  ctx.action_item = DictationActionItemContext{
      DictationActionItem{"title", "note", std::nullopt, "open", "me", std::vector<std::string>{"a", "b"}}};
  ctx.is_editing_wiki = false;
  ctx.wiki_person_name = "wiki";
  ctx.version = std::numeric_limits<std::int64_t>::min();
  d.context = ctx;
  d.user_context = UserContext{"name", "2024-01-02", std::nullopt, "Europe/Berlin"};
  d.audio_input_wav = "/tmp/in.wav";
  d.enable_resumption = true;
  s.dictation_config = d;
  MeetingConfig m;
  m.tarvex_voice_token = "meeting-secret-123";
  m.user_people_id = "p0";
  m.people = std::vector<TranscriptPerson>{{"Ann", "u1", true, std::nullopt, "mic"}, {"Bob", "u2", std::nullopt, std::nullopt, std::nullopt}};
  s.meeting_config = m;
  s.audio_output = "/tmp/out.flac";
  s.checkpoint = "/tmp/cp";
  s.enable_meeting_analysis = true;
  s.num_bands = std::numeric_limits<std::uint64_t>::max();
  s.otel_carrier = {{"traceparent", "00-abc"}, {"", ""}};
  return s;
}

std::vector<RpcCommand> sample_commands() {
  Replay replay{"r", "u", "d", "/cp", 32, MeetingConfig{"tok", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                std::numeric_limits<std::uint32_t>::max(), {{"a", "b"}}};
  MeetingConfigUpdate mcu{"s",
                          std::vector<TranscriptPerson>{{"Ann", "u1", std::nullopt, false, std::nullopt}},
                          std::vector<TranscriptSpeakerCue>{{"u1", {0.0, 0.1, 2.5, 1e300, 5e-324, -0.0, 123456789.125}}}};
  return {full_start(),
          Start{},
          Pause{"s", "u", "d"},
          Resume{"s", "u", "d"},
          Stop{"s", "u", "d"},
          replay,
          Check{"s", "u", "d", true, false, true, false},
          mcu,
          MeetingConfigUpdate{"only-id", std::nullopt, std::nullopt},
          LabelPeople{"s", "u", {{"p1", "s1"}, {"p2", "s2"}}},
          LabelPeople{"s", "u", {}}};
}

}  // namespace

TEST(CommandSerialize, RoundTripsThroughTheParser) {
  for (const auto& command : sample_commands()) {
    std::string text = serialize_command(command);
    auto back = parse_command(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error();
    EXPECT_EQ(*back, command) << text;
    EXPECT_EQ(serialize_command(*back), text);
  }
}

TEST(CommandSerialize, WritesTheObjectFormWithItsTag) {
  EXPECT_EQ(serialize_command(Pause{"s", "u", "d"}), R"({"pause":{"session_id":"s","user_id":"u","device_id":"d"}})");
  EXPECT_EQ(serialize_command(MeetingConfigUpdate{"x", std::nullopt, std::nullopt}), R"({"meeting_config_update":{"session_id":"x"}})");
  EXPECT_EQ(command_tag(LabelPeople{}), "label_people");
}

TEST(CommandText, MasksEveryToken) {
  Start start = full_start();
  for (const std::string& text : {to_text(start), to_text(RpcCommand(start)), to_text(*start.meeting_config),
                                  to_text(*start.dictation_config)}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("tarvex_voice_token: Some(***)"), std::string::npos) << text;
  }
  MeetingConfig with_token;
  with_token.tarvex_voice_token = "replay-secret";
  Replay replay{"r", "u", "d", "/cp", 1, with_token, std::nullopt, {}};
  EXPECT_EQ(to_text(replay).find("replay-secret"), std::string::npos);

  start.meeting_config->tarvex_voice_token.reset();
  EXPECT_NE(to_text(start).find("tarvex_voice_token: None"), std::string::npos);
}

TEST(CommandText, WritesFieldsInDeclarationOrder) {
  EXPECT_EQ(to_text(Pause{"s", "u", "d"}), R"(Pause { session_id: "s", user_id: "u", device_id: "d" })");
  EXPECT_EQ(to_text(RpcCommand(Stop{"s", "u", "d"})), R"(Stop(Stop { session_id: "s", user_id: "u", device_id: "d" }))");
  MeetingConfigUpdate mcu{"s\"1", std::vector<TranscriptPerson>{{"Ann", "u1", true, std::nullopt, "mic"}},
                          std::vector<TranscriptSpeakerCue>{{"u1", {1.0, 2.5, 1e20, 1e-7}}}};
  EXPECT_EQ(to_text(mcu),
            R"(MeetingConfigUpdate { session_id: "s\"1", people: Some([TranscriptPerson { name: "Ann", uuid: "u1", )"
            R"(is_speaker: Some(true), is_speaking: None, track: Some("mic") }]), speaker_cues: )"
            R"(Some([TranscriptSpeakerCue { uuid: "u1", timestamps: [1.0, 2.5, 1e20, 1e-7] }]) })");
  Check check{"s", "u", "d", true, false, false, true};
  EXPECT_EQ(to_text(check),
            R"(Check { session_id: "s", user_id: "u", device_id: "d", request_microphone_permission: true, )"
            R"(request_screenshot_permission: false, request_system_audio_permission: false, )"
            R"(request_accessibility_permission: true })");
  Replay replay{"r", "u", "d", "/cp", 3, std::nullopt, 10, {{"k", "v"}}};
  EXPECT_EQ(to_text(replay),
            R"(Replay { session_id: "r", user_id: "u", device_id: "d", checkpoint: "/cp", num_bands: 3, )"
            R"(meeting_config: None, rate_limit_hz: Some(10), otel_carrier: {"k": "v"} })");
  DictationContext ctx{DictationContextType::ActionItem, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1};
  EXPECT_EQ(to_text(ctx),
            "DictationContext { context_type: ActionItem, text: None, action_item: None, is_editing_wiki: None, "
            "wiki_person_name: None, version: Some(-1) }");
}
