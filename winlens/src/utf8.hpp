#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::winlens {

struct Utf8Step {
  std::size_t length;  // bytes of the sequence, or of the maximal ill-formed part
  bool valid;
};

// One sequence at `pos` (< text.size()), by the Unicode well-formedness table:
// no overlong forms, no surrogates, nothing above U+10FFFF.
inline Utf8Step utf8_step(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t extra;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (pos + k >= text.size()) return {k, false};
    const unsigned char next = byte(pos + k);
    if (next < low || next > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {extra + 1, true};
}

inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// Every maximal ill-formed part becomes one U+FFFD.
inline std::string utf8_with_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_step(text, pos);
    if (step.valid)
      out.append(text.substr(pos, step.length));
    else
      out.append("\xEF\xBF\xBD");
    pos += step.length;
  }
  return out;
}

}  // namespace tarvex::winlens
