// The command reader on arbitrary text. Checked for each text:
// - a command that parses serializes to text that parses to an equal command,
//   and serializing that gives the same text again;
// - its diagnostic text form does not depend on the speech-service tokens;
// - a rejection is one of the schema's error texts, with its placeholders
//   filled in the schema's forms, and a position inside the text;
// - parse_command's text is deserialize_command's error in its text form.
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "rpc/command.hpp"

using namespace tarvex;
using namespace tarvex::fuzz;

namespace {

constexpr std::string_view kExact[] = {
    "invalid type: unit variant, expected newtype variant",
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected value",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "expected ident",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid unicode code point",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
};

constexpr std::string_view kRecords[] = {
    "Start", "Pause", "Resume", "Stop", "Replay", "Check", "MeetingConfigUpdate", "LabelPeople",
    "TranscriptPerson", "TranscriptSpeakerCue", "PeopleLabel", "MeetingConfig", "UserContext",
    "DictationTextSelection", "DictationTextContext", "DictationActionItem", "DictationActionItemContext",
    "DictationContext", "DictationConfig",
};

constexpr std::string_view kNumberKinds[] = {"u64", "usize", "u32", "i64", "f64"};

constexpr std::string_view kVariantLists[] = {
    "expected one of `start`, `pause`, `resume`, `stop`, `replay`, `check`, `meeting_config_update`, "
    "`label_people`",
    "expected `dictation` or `quick_edit`",
    "expected `text` or `action_item`",
};

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '-' && c != '.' && c != 'e' && c != '+') return false;
  return true;
}

// "`<value>`" with a number inside.
bool is_quoted_number(std::string_view s) {
  return s.size() >= 3 && s.front() == '`' && s.back() == '`' && is_number(s.substr(1, s.size() - 2));
}

bool is_expected_part(std::string_view s) {
  if (s == "a string" || s == "a boolean" || s == "a map" || s == "a sequence" || s == "unit" ||
      s == "variant identifier")
    return true;
  for (auto k : kNumberKinds)
    if (s == k) return true;
  for (auto r : kRecords)
    if (s == "struct " + std::string(r)) return true;
  return false;
}

bool is_found_part(std::string_view s) {
  if (s == "null" || s == "boolean `true`" || s == "boolean `false`" || s == "sequence" || s == "map") return true;
  if (starts_with(s, "integer ")) return is_quoted_number(s.substr(8));
  if (starts_with(s, "floating point ")) return is_quoted_number(s.substr(15));
  return starts_with(s, "string \"") && s.back() == '"';
}

// Whether `message` is one of the schema's error texts.
bool is_schema_error(std::string_view m) {
  for (auto e : kExact)
    if (m == e) return true;
  if (starts_with(m, "missing field `") || starts_with(m, "duplicate field `")) return m.back() == '`';
  if (starts_with(m, "unknown variant `")) {
    for (auto list : kVariantLists)
      if (m.size() > list.size() + 3 && m.ends_with(list) &&
          m.substr(0, m.size() - list.size()).ends_with("`, "))
        return true;
    return false;
  }
  if (starts_with(m, "invalid length ")) {
    auto rest = m.substr(15);
    auto comma = rest.find(", expected struct ");
    if (comma == std::string_view::npos || !is_number(rest.substr(0, comma))) return false;
    auto tail = rest.substr(comma + 18);  // "<Name> with <n> element(s)"
    auto with = tail.find(" with ");
    if (with == std::string_view::npos) return false;
    bool known = false;
    for (auto r : kRecords) known = known || tail.substr(0, with) == r;
    return known && (tail.ends_with(" elements") || tail.ends_with(" element"));
  }
  if (starts_with(m, "invalid value: integer `")) {
    auto rest = m.substr(23);
    auto sep = rest.find("`, expected ");
    if (sep == std::string_view::npos || !is_quoted_number(rest.substr(0, sep + 1))) return false;
    auto kind = rest.substr(sep + 12);
    for (auto k : kNumberKinds)
      if (kind == k) return true;
    return false;
  }
  if (starts_with(m, "invalid type: ")) {
    auto rest = m.substr(14);
    auto sep = rest.rfind(", expected ");
    return sep != std::string_view::npos && is_found_part(rest.substr(0, sep)) &&
           is_expected_part(rest.substr(sep + 11));
  }
  return false;
}

// The same command with every present token replaced.
struct TokenSwap {
  void operator()(Start& s) const {
    if (s.dictation_config && s.dictation_config->tarvex_voice_token) s.dictation_config->tarvex_voice_token = "x";
    if (s.meeting_config && s.meeting_config->tarvex_voice_token) s.meeting_config->tarvex_voice_token = "x";
  }
  void operator()(Replay& r) const {
    if (r.meeting_config && r.meeting_config->tarvex_voice_token) r.meeting_config->tarvex_voice_token = "x";
  }
  void operator()(auto&) const {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto parsed = deserialize_command(text);
  auto as_text_form = parse_command(text);
  check(parsed.has_value() == as_text_form.has_value(), "parse_command agrees with deserialize_command", text);

  if (!parsed) {
    const auto& e = parsed.error();
    check(is_schema_error(e.message), "a rejection is one of the schema's error texts", e.message);
    check(e.line >= 1, "lines count from 1", e.message);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(e.line <= lines, "the error's line is in the text", e.message);
    check(as_text_form.error() == e.to_string(), "the text form is the error's", as_text_form.error());
    check(as_text_form.error() ==
              e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column),
          "the text form ends with the position", as_text_form.error());
    return 0;
  }

  check(*as_text_form == *parsed, "parse_command gives the same command", text);
  const std::string written = serialize_command(*parsed);
  auto again = deserialize_command(written);
  check(again.has_value(), "a serialized command parses", written);
  check(*again == *parsed, "a serialized command parses to the same command", written);
  check(serialize_command(*again) == written, "serializing is stable", written);

  RpcCommand swapped = *parsed;
  std::visit(TokenSwap{}, swapped);
  check(to_text(swapped) == to_text(*parsed), "the text form does not show tokens", to_text(*parsed));
  return 0;
}
