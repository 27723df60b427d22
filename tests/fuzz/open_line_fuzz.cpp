// The sealed channel on arbitrary input: every line from the host is either
// opened to valid UTF-8 or refused with one of the opener's fixed errors, and
// every text that seal_line_with made opens to the same text (or, for text
// that is not UTF-8, is refused at the first invalid byte). A changed symbol
// never opens.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "rpc/sealed.hpp"
#include "telemetry.hpp"

using namespace tarvex;
using namespace tarvex::fuzz;

namespace {

const ChannelKey& fuzz_key() {
  static const ChannelKey key =
      derive_channel_key_from("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  return key;
}

void check_rejection(std::string_view input, const std::string& error) {
  auto decoded = base64_decode_strict(input);
  if (!decoded) {
    check(error == "Base64 decode failed: " + decoded.error(), "Base64 rejection carries the decoder's error", error);
    check(starts_with(decoded.error(), "Invalid symbol ") || starts_with(decoded.error(), "Invalid padding") ||
              starts_with(decoded.error(), "Invalid input length") ||
              starts_with(decoded.error(), "Invalid last symbol "),
          "Base64 error is one of the decoder's texts", decoded.error());
    return;
  }
  if (decoded->size() < 12) {
    check(error == "Invalid encrypted data: too short", "short data is refused as too short", error);
    return;
  }
  if (error == "Decryption failed: authentication failed") return;
  check(starts_with(error, "UTF-8 decode failed: "), "rejection carries a fixed prefix", error);
}

std::string utf8_error_text(std::string_view text) {
  std::size_t len = 0;
  std::size_t at = utf8_error_at(text, &len);
  if (len == 0) return fmt::format("UTF-8 decode failed: incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("UTF-8 decode failed: invalid utf-8 sequence of {} bytes from index {}", len, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  const ChannelKey& key = fuzz_key();

  // The input as a line from the host.
  if (auto decoded = base64_decode_strict(input))
    check(base64_encode(decoded->data(), decoded->size()) == input, "strict Base64 accepts only the canonical form",
          input);
  auto opened = open_line_with(key, input);
  if (opened) check(is_valid_utf8(*opened), "an opened line is valid UTF-8", *opened);
  else check_rejection(input, opened.error());

  // The input as a text to seal.
  const bool valid = is_valid_utf8(input);
  check(valid == (utf8_error_at(input, nullptr) == std::string_view::npos), "the two UTF-8 checks agree", input);
  auto sealed = seal_line_with(key, input);
  check(sealed.has_value(), "sealing succeeds", sealed ? std::string_view() : sealed.error());
  check(sealed->size() == (size + 28 + 2) / 3 * 4, "sealed line length", *sealed);
  auto back = open_line_with(key, *sealed);
  if (valid) {
    check(back.has_value(), "a sealed UTF-8 text opens", back ? std::string_view() : back.error());
    check(*back == input, "a sealed text opens to itself", *back);
  } else {
    check(!back.has_value(), "a sealed text that is not UTF-8 is refused");
    check(back.error() == utf8_error_text(input), "the refusal names the first invalid byte", back.error());
  }

  // One changed symbol, anywhere, is refused.
  std::string tampered = *sealed;
  std::size_t at = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) * 131 + size) % tampered.size();
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  auto forged = open_line_with(key, tampered);
  check(!forged.has_value(), "a changed symbol is refused", tampered);
  check_rejection(tampered, forged.error());
  return 0;
}
