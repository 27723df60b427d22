#pragma once
// The sealed line format of the host channel: Base64(nonce[12] | AES-256-GCM
// ciphertext | tag[16]), keyed by SHA-256 of the pass phrase text.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

using ChannelKey = std::array<std::uint8_t, 32>;

// Initialises OpenSSL for the whole process without its exit-time teardown.
// Threads still running at exit (the stdout writer, sessions) may be inside a
// seal or an open then, and that teardown frees what they are using. Called
// first thing in the process, before any thread starts; false when OpenSSL
// cannot be initialised.
bool init_crypto_for_process();

// The pass phrase: exactly 64 lowercase hexadecimal characters.
bool is_valid_pass_phrase(std::string_view text);

// Sets the process's pass phrase (read from the environment at start-up).
void set_channel_pass_phrase(std::string phrase);

// SHA-256 of the pass phrase's 64 ASCII characters.
ChannelKey derive_channel_key();
ChannelKey derive_channel_key_from(std::string_view phrase);

// Strict standard Base64 (canonical padding, no whitespace, zero trailing bits).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t len);

std::expected<std::string, std::string> open_line(std::string_view line);
std::expected<std::string, std::string> seal_line(std::string_view json);

std::expected<std::string, std::string> open_line_with(const ChannelKey& key, std::string_view line);
std::expected<std::string, std::string> seal_line_with(const ChannelKey& key, std::string_view json);

// Position of the first invalid UTF-8 sequence, or npos; `len` gets its length
// (0 when the input ends inside a sequence).
std::size_t utf8_error_at(std::string_view s, std::size_t* len);

}  // namespace tarvex
