#pragma once
// Our own JSON reader for commands: a pull reader over one text with the
// record, list, map and enumeration shapes the command schema needs, and error
// texts with the line and column at which reading stopped.
//
// Known structures are read by recursive descent; their depth is fixed by the
// schema (no record contains itself), so the stack cannot be driven by input.
// Values under unknown keys are skipped iteratively, at any depth.
//
// Failures are thrown as ParseFailure inside the reader and caught by `parse`,
// which hands back a ParseError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <l> column <c>"
  std::string to_string() const;
  bool operator==(const ParseError&) const = default;
};

class ParseFailure : public std::exception {
 public:
  explicit ParseFailure(ParseError e) : error_(std::move(e)) {}
  const ParseError& error() const { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  ParseError error_;
};

// One field of a record, in declaration order.
struct FieldSpec {
  std::string_view key;
  bool required = false;  // left out of an object form: "missing field"
};

// A record's shape. The array form assigns elements to fields in order and
// needs at least `array_min` of them.
struct RecordSpec {
  std::string_view name;  // "Start" -> "struct Start"
  std::span<const FieldSpec> fields;
  std::size_t array_min = 0;
};

// Names of the number kinds as they appear in "expected ..." texts.
inline constexpr std::string_view kKindU64 = "u64";
inline constexpr std::string_view kKindUsize = "usize";
inline constexpr std::string_view kKindU32 = "u32";
inline constexpr std::string_view kKindI64 = "i64";
inline constexpr std::string_view kKindF64 = "f64";

// Shortest round-trip digits of a double in plain decimal notation, with ".0"
// added when there is no fraction ("4.0", "0.0000001", "18446744073709552000.0").
std::string float_text(double value);

// Shortest round-trip decimal digits of a finite |value| and the place of the
// decimal point: |value| = 0.<digits> * 10^point ("25" and 1 for 2.5).
void shortest_decimal(double value, std::string& digits, int& point);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // --- scalars (whitespace before them is skipped) ---
  std::string read_string();
  bool read_bool();
  // Unsigned integer no larger than `max`; `kind` names it in errors.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view kind);
  std::int64_t read_i64();
  double read_f64();
  // Consumes a null if one stands next; true when it did.
  bool read_null();

  // --- compound values ---
  // Reads a record in object or array form. `read_field(i)` is called with the
  // reader positioned at the value of field i and must read exactly that value.
  template <class F>
  void read_record(const RecordSpec& spec, F&& read_field);

  // Reads a list; `read_element()` reads one element.
  template <class F>
  void read_list(F&& read_element);

  // Reads an object of string keys; `read_entry(key)` reads the member value.
  template <class F>
  void read_map(F&& read_entry);

  // Reads an enumeration of unit values, given as a string or as a one-member
  // object whose value is null; returns the index of the name.
  std::size_t read_unit_enum(std::span<const std::string_view> names);

  // Envelope of an externally tagged union whose every variant carries a
  // payload: `{"tag": payload}`. `read_payload(i)` reads the payload of
  // variant i. Whitespace around the envelope is allowed; nothing else.
  template <class F>
  void read_tagged(std::span<const std::string_view> names, F&& read_payload);

  // Skips one well-formed value of any depth without recursion.
  void skip_value();

  // Refuses anything but whitespace after the value.
  void end();

  // --- positions and errors ---
  Position position() const { return position_of(index_); }
  Position peek_position() const { return position_of(std::min(text_.size(), index_ + 1)); }
  [[noreturn]] void fail(Position at, std::string message) const;
  [[noreturn]] void fail_here(std::string message) const { fail(position(), std::move(message)); }
  [[noreturn]] void fail_peek(std::string message) const { fail(peek_position(), std::move(message)); }

 private:
  enum class NumKind { Unsigned, Signed, Float };
  struct Number {
    NumKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  std::optional<char> peek_ws();
  void eat() { ++index_; }
  Position position_of(std::size_t index) const;

  void parse_ident(std::string_view rest);
  // With `out` null the string is only checked, as a skipped value is.
  void parse_string_body(std::string* out);
  void parse_escape(std::string& out);
  void skip_escape();
  std::uint16_t decode_hex_escape();
  // Reads a number; `negative` when the minus sign was already eaten.
  Number parse_number(bool negative, bool convert);
  [[noreturn]] void invalid_type_here(std::string_view expected);
  std::size_t read_identifier(std::span<const std::string_view> names);
  std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) const;

  // Shared pieces of the object and list forms.
  bool next_list_element(bool& first);
  std::optional<std::string> next_object_key(bool& first);
  void object_colon();
  void end_list();
  void end_object();
  // After an error found by a record's own checks, the reader consumes what
  // the end of the record would, so the position follows the closing bracket.
  void consume_list_end_for_error();
  void consume_object_end_for_error();

  std::string_view text_;
  std::size_t index_ = 0;
};

// Runs `body(reader)` over `text` and requires only whitespace after it.
template <class T, class F>
std::expected<T, ParseError> parse(std::string_view text, F&& body) {
  Reader reader(text);
  try {
    T value = body(reader);
    reader.end();
    return value;
  } catch (const ParseFailure& failure) {
    return std::unexpected(failure.error());
  }
}

// ---------------------------------------------------------------------------

template <class F>
void Reader::read_record(const RecordSpec& spec, F&& read_field) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  const std::size_t n = spec.fields.size();
  if (*c == '[') {
    eat();
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!next_list_element(first)) {
        if (i < spec.array_min) {
          consume_list_end_for_error();
          fail_here("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) + " with " +
                    std::to_string(n) + (n == 1 ? " element" : " elements"));
        }
        break;
      }
      read_field(i);
    }
    end_list();
    return;
  }
  if (*c == '{') {
    eat();
    std::vector<bool> seen(n, false);
    bool first = true;
    while (auto key = next_object_key(first)) {
      std::size_t found = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].key == *key) {
          found = i;
          break;
        }
      }
      if (found == n) {
        object_colon();
        skip_value();
        continue;
      }
      if (seen[found]) {
        consume_object_end_for_error();
        fail_here("duplicate field `" + std::string(spec.fields[found].key) + "`");
      }
      seen[found] = true;
      object_colon();
      read_field(found);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i].required && !seen[i]) {
        consume_object_end_for_error();
        fail_here("missing field `" + std::string(spec.fields[i].key) + "`");
      }
    }
    end_object();
    return;
  }
  invalid_type_here("struct " + std::string(spec.name));
}

template <class F>
void Reader::read_list(F&& read_element) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '[') invalid_type_here("a sequence");
  eat();
  bool first = true;
  while (next_list_element(first)) read_element();
  end_list();
}

template <class F>
void Reader::read_map(F&& read_entry) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '{') invalid_type_here("a map");
  eat();
  bool first = true;
  while (auto key = next_object_key(first)) {
    object_colon();
    read_entry(std::move(*key));
  }
  end_object();
}

template <class F>
void Reader::read_tagged(std::span<const std::string_view> names, F&& read_payload) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == '{') {
    eat();
    std::size_t variant = read_identifier(names);
    object_colon();
    read_payload(variant);
    auto close = peek_ws();
    if (!close) fail_here("EOF while parsing an object");
    if (*close != '}') fail_here("expected value");
    eat();
    return;
  }
  if (*c == '"') {
    read_identifier(names);
    fail_here("invalid type: unit variant, expected newtype variant");
  }
  fail_peek("expected value");
}

}  // namespace tarvex::json
