#pragma once
// Compact JSON writer for events: keys in the order written, floats in their
// shortest round-trip form (a float32 as a 32-bit value), non-finite as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::json {

// Shortest text that reads back to the same value; "0.0" for zero, and an
// exponent only for very large or very small magnitudes.
std::string format_f32(float v);
std::string format_f64(double v);

// The same digits in the log's debug form: "inf", "NaN", and an exponent below
// 1e-4 or from 1e16 on ("1e-5", "1e16").
std::string format_debug(double v);
std::string format_debug(float v);

// Appends a JSON string literal: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx, everything else unchanged.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }

  Writer& begin_object() { sep(); out_ += '{'; first_ = true; return *this; }
  Writer& end_object() { out_ += '}'; first_ = false; return *this; }
  Writer& begin_array() { sep(); out_ += '['; first_ = true; return *this; }
  Writer& end_array() { out_ += ']'; first_ = false; return *this; }
  Writer& key(std::string_view k) {
    sep();
    append_string(out_, k);
    out_ += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  Writer& str(std::string_view s) { sep(); append_string(out_, s); return *this; }
  Writer& boolean(bool b) { sep(); out_ += b ? "true" : "false"; return *this; }
  Writer& u64(std::uint64_t v) { sep(); out_ += std::to_string(v); return *this; }
  Writer& i64(std::int64_t v) { sep(); out_ += std::to_string(v); return *this; }
  Writer& f32(float v) { sep(); out_ += format_f32(v); return *this; }
  Writer& f64(double v) { sep(); out_ += format_f64(v); return *this; }
  Writer& null() { sep(); out_ += "null"; return *this; }
  Writer& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  Writer& opt_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : null(); }
  Writer& opt_f64(const std::optional<double>& v) { return v ? f64(*v) : null(); }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace tarvex::json
