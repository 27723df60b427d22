#pragma once
// Four-character codes as the Apple frameworks use them: selectors, scopes,
// status codes, transport types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform {

constexpr std::uint32_t four_cc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// The four characters, most significant byte first.
inline std::string four_cc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

// "sfmt" -> code; nullopt unless the text has exactly four bytes.
inline std::optional<std::uint32_t> parse_four_cc(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace tarvex::platform
