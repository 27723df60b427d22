#include "json/reader.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging.hpp"

namespace tarvex::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte of 0x80 or
// above), or 0 when it is not valid (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Decimal conversion must not depend on the process locale.
double c_locale_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

void shortest_decimal(double value, std::string& digits, int& point) {
  std::string s = fmt::format("{}", std::fabs(value));
  std::string mantissa = s;
  int exp = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    mantissa = s.substr(0, e);
    exp = std::stoi(s.substr(e + 1));
  }
  auto dot = mantissa.find('.');
  std::size_t int_len = dot == std::string::npos ? mantissa.size() : dot;
  digits = mantissa;
  if (dot != std::string::npos) digits.erase(dot, 1);
  point = static_cast<int>(int_len) + exp;
  while (digits.size() > 1 && digits.front() == '0') {
    digits.erase(0, 1);
    --point;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string digits;
  int point = 0;
  shortest_decimal(value, digits, point);
  std::string out = std::signbit(value) ? "-" : "";
  if (digits == "0") return out + "0.0";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

Position Reader::position_of(std::size_t index) const {
  std::string_view before = text_.substr(0, index);
  std::size_t last_nl = before.rfind('\n');
  std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Position{1 + lines, index - line_start};
}

void Reader::fail(Position at, std::string message) const {
  throw ParseFailure(ParseError{std::move(message), at.line, at.column});
}

std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek();
}

void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) fail_here("EOF while parsing a value");
    eat();
    if (*c != expected) fail_here("expected ident");
  }
}

std::uint16_t Reader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  int value = 0;
  bool ok = true;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hex_value(text_[index_ + k]);
    if (h < 0) ok = false;
    value = value * 16 + std::max(h, 0);
  }
  index_ += 4;
  if (!ok) fail_here("invalid escape");
  return static_cast<std::uint16_t>(value);
}

void Reader::parse_escape(std::string& out) {
  auto c = peek();
  if (!c) fail_here("EOF while parsing a string");
  eat();
  switch (*c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail_here("invalid escape");
  }
  std::uint16_t n = decode_hex_escape();
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    auto next = peek();
    if (!next) fail_here("EOF while parsing a string");
    eat();
    if (*next != expected) fail_here("unexpected end of hex escape");
  }
  std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
  if (cp > 0x10FFFF) fail_here("invalid unicode code point");
  push_utf8(out, cp);
}

void Reader::skip_escape() {
  auto c = peek();
  if (!c) fail_here("EOF while parsing a string");
  eat();
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
    case 'u': decode_hex_escape(); return;
    default: fail_here("invalid escape");
  }
}

void Reader::parse_string_body(std::string* out) {
  for (;;) {
    std::size_t start = index_;
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(text_, index_);
        if (len == 0) {
          ++index_;
          fail_here("invalid unicode code point");
        }
        index_ += len;
      } else {
        ++index_;
      }
    }
    if (index_ == text_.size()) fail_here("EOF while parsing a string");
    if (out) out->append(text_.substr(start, index_ - start));
    char c = text_[index_];
    if (c == '"') {
      eat();
      return;
    }
    if (c == '\\') {
      eat();
      if (out) parse_escape(*out);
      else skip_escape();
      continue;
    }
    // A control character: a read string points past it, a skipped one at it.
    if (out) eat();
    fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

Reader::Number Reader::parse_number(bool negative, bool convert) {
  const std::size_t start = negative ? index_ - 1 : index_;
  auto first = peek();
  if (!first) fail_here("EOF while parsing a value");
  eat();
  bool is_float = false;
  std::uint64_t significand = 0;
  if (*first == '0') {
    if (auto next = peek(); next && is_digit(*next)) fail_peek("invalid number");
  } else if (*first >= '1' && *first <= '9') {
    significand = static_cast<std::uint64_t>(*first - '0');
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      auto digit = static_cast<std::uint64_t>(*d - '0');
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      eat();
    }
  } else {
    fail_here("invalid number");
  }
  if (auto d = peek(); d && *d == '.') {
    eat();
    is_float = true;
    bool any = false;
    while (auto x = peek()) {
      if (!is_digit(*x)) break;
      eat();
      any = true;
    }
    if (!any) {
      if (peek()) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
  }
  if (auto e = peek(); e && (*e == 'e' || *e == 'E')) {
    eat();
    is_float = true;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) eat();
    auto d = peek();
    if (!d) fail_here("EOF while parsing a value");
    eat();
    if (!is_digit(*d)) fail_here("invalid number");
    while (auto x = peek()) {
      if (!is_digit(*x)) break;
      eat();
    }
  }
  Number n{NumKind::Unsigned};
  if (!convert) return n;
  if (!is_float) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      n.u = significand;
      return n;
    }
    if (significand <= kMinMagnitude) {
      n.kind = NumKind::Signed;
      n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.kind = NumKind::Float;
  n.f = c_locale_strtod(std::string(text_.substr(start, index_ - start)));
  if (std::isinf(n.f)) fail_here("number out of range");
  return n;
}

void Reader::invalid_type_here(std::string_view expected) {
  auto c = peek();
  std::string found;
  if (!c) fail_peek("expected value");
  switch (*c) {
    case 'n': eat(); parse_ident("ull"); found = "null"; break;
    case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
    case '"': {
      eat();
      std::string s;
      parse_string_body(&s);
      found = "string " + log::debug_quote(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      bool negative = *c == '-';
      if (!negative && !is_digit(*c)) fail_peek("expected value");
      if (negative) eat();
      Number n = parse_number(negative, true);
      switch (n.kind) {
        case NumKind::Unsigned: found = fmt::format("integer `{}`", n.u); break;
        case NumKind::Signed: found = fmt::format("integer `{}`", n.i); break;
        case NumKind::Float: found = "floating point `" + float_text(n.f) + "`"; break;
      }
    }
  }
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::read_string() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '"') invalid_type_here("a string");
  eat();
  std::string s;
  parse_string_body(&s);
  return s;
}

bool Reader::read_bool() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  invalid_type_here("a boolean");
}

bool Reader::read_null() {
  auto c = peek_ws();
  if (!c || *c != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view kind) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  bool negative = *c == '-';
  if (!negative && !is_digit(*c)) invalid_type_here(kind);
  if (negative) eat();
  Number n = parse_number(negative, true);
  switch (n.kind) {
    case NumKind::Unsigned:
      if (n.u > max) fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, kind));
      return n.u;
    case NumKind::Signed:
      if (n.i < 0) fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, kind));
      return static_cast<std::uint64_t>(n.i);
    case NumKind::Float: break;
  }
  fail_here("invalid type: floating point `" + float_text(n.f) + "`, expected " + std::string(kind));
}

std::int64_t Reader::read_i64() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  bool negative = *c == '-';
  if (!negative && !is_digit(*c)) invalid_type_here(kKindI64);
  if (negative) eat();
  Number n = parse_number(negative, true);
  switch (n.kind) {
    case NumKind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, kKindI64));
      return static_cast<std::int64_t>(n.u);
    case NumKind::Signed: return n.i;
    case NumKind::Float: break;
  }
  fail_here("invalid type: floating point `" + float_text(n.f) + "`, expected " + std::string(kKindI64));
}

double Reader::read_f64() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  bool negative = *c == '-';
  if (!negative && !is_digit(*c)) invalid_type_here(kKindF64);
  if (negative) eat();
  Number n = parse_number(negative, true);
  switch (n.kind) {
    case NumKind::Unsigned: return static_cast<double>(n.u);
    case NumKind::Signed: return static_cast<double>(n.i);
    case NumKind::Float: return n.f;
  }
  return n.f;
}

std::string Reader::unknown_variant_text(std::string_view name, std::span<const std::string_view> names) const {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::size_t Reader::read_identifier(std::span<const std::string_view> names) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '"') invalid_type_here("variant identifier");
  eat();
  std::string name;
  parse_string_body(&name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  fail_here(unknown_variant_text(name, names));
}

std::size_t Reader::read_unit_enum(std::span<const std::string_view> names) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == '"') return read_identifier(names);
  if (*c != '{') fail_peek("expected value");
  eat();
  std::size_t variant = read_identifier(names);
  object_colon();
  auto v = peek_ws();
  if (!v) fail_peek("EOF while parsing a value");
  if (*v != 'n') invalid_type_here("unit");
  eat();
  parse_ident("ull");
  auto close = peek_ws();
  if (!close) fail_here("EOF while parsing an object");
  if (*close != '}') fail_here("expected value");
  eat();
  return variant;
}

bool Reader::next_list_element(bool& first) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
  }
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == ']') fail_peek("trailing comma");
  return true;
}

std::optional<std::string> Reader::next_object_key(bool& first) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == '}') fail_peek("trailing comma");
  if (*c != '"') fail_peek("key must be a string");
  eat();
  std::string key;
  parse_string_body(&key);
  return key;
}

void Reader::object_colon() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c != ':') fail_peek("expected `:`");
  eat();
}

void Reader::end_list() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    auto next = peek_ws();
    if (next && *next == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void Reader::end_object() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c == '}') {
    eat();
    return;
  }
  if (*c == ',') fail_peek("trailing comma");
  fail_peek("trailing characters");
}

void Reader::consume_list_end_for_error() {
  auto c = peek_ws();
  if (c && *c == ']') {
    eat();
  } else if (c && *c == ',') {
    eat();
    peek_ws();
  }
}

void Reader::consume_object_end_for_error() {
  auto c = peek_ws();
  if (c && *c == '}') eat();
}

void Reader::skip_value() {
  // Open brackets of the value being skipped, innermost last.
  std::vector<char> open;
  for (;;) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (*c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '"': eat(); parse_string_body(nullptr); break;
      case '[':
      case '{':
        eat();
        open.push_back(*c);
        opened = true;
        break;
      default: {
        bool negative = *c == '-';
        if (!negative && !is_digit(*c)) fail_peek("expected value");
        if (negative) eat();
        parse_number(negative, false);
      }
    }
    if (open.empty()) return;
    // After a complete element a comma or the closing bracket may follow;
    // right after an opening bracket, the closing one or the first element.
    bool after_element = !opened;
    for (;;) {
      char frame = open.back();
      auto d = peek_ws();
      if (!d) fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*d == ',' && after_element) {
        eat();
        break;
      }
      if ((frame == '[' && *d == ']') || (frame == '{' && *d == '}')) {
        eat();
        open.pop_back();
        if (open.empty()) return;
        after_element = true;
        continue;
      }
      if (after_element) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (open.back() == '{') {
      auto k = peek_ws();
      if (!k) fail_peek("EOF while parsing an object");
      if (*k != '"') fail_peek("key must be a string");
      eat();
      parse_string_body(nullptr);
      object_colon();
    }
  }
}

void Reader::end() {
  if (peek_ws()) fail_peek("trailing characters");
}

}  // namespace tarvex::json
