#include "rpc/sealed.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>

namespace tarvex {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::uint64_t kMaxPlaintext = 68719476736ull;  // AES-GCM limit, 2^36 bytes

std::mutex g_phrase_mu;
std::string g_phrase;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool init_crypto_for_process() {
  // The first initialisation decides whether OpenSSL registers its atexit
  // cleanup; later implicit ones (libcurl's included) keep that choice.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

bool is_valid_pass_phrase(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void set_channel_pass_phrase(std::string phrase) {
  std::lock_guard lk(g_phrase_mu);
  g_phrase = std::move(phrase);
}

ChannelKey derive_channel_key_from(std::string_view phrase) {
  ChannelKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size(), key.data());
  return key;
}

ChannelKey derive_channel_key() {
  std::lock_guard lk(g_phrase_mu);
  return derive_channel_key_from(g_phrase);
}

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (len - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  // Symbols first, so that a stray character is named wherever it is.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    if (sextet(c) < 0 || pad > 0) {
      if (pad > 0 && sextet(c) >= 0) return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
  }
  if (text.size() % 4 != 0) {
    if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length"));
    return std::unexpected(std::string("Invalid padding"));
  }
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t p = last ? pad : 0;
    int s[4];
    for (int k = 0; k < 4; ++k) s[k] = (k < 4 - static_cast<int>(p)) ? sextet(static_cast<unsigned char>(text[i + k])) : 0;
    std::uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (p < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (p < 1) out.push_back(static_cast<std::uint8_t>(v));
    if (last && p > 0) {
      // The bits of the last symbol that carry no data must be zero.
      std::size_t li = i + 3 - p;
      int lastsym = s[3 - p];
      int mask = p == 2 ? 0x0F : 0x03;
      if (lastsym & mask)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[li]), li));
    }
  }
  return out;
}

std::size_t utf8_error_at(std::string_view s, std::size_t* len) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else {
      if (len) *len = 1;
      return i;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) {
        if (len) *len = 0;
        return i;
      }
      auto cc = static_cast<unsigned char>(s[i + k]);
      unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        if (len) *len = k;
        return i;
      }
    }
    i += need + 1;
  }
  return std::string_view::npos;
}

std::expected<std::string, std::string> open_line_with(const ChannelKey& key, std::string_view line) {
  auto raw = base64_decode_strict(line);
  if (!raw) return std::unexpected("Base64 decode failed: " + raw.error());
  if (raw->size() < kNonce) return std::unexpected(std::string("Invalid encrypted data: too short"));
  static const std::string kOpaque = "Decryption failed: authentication failed";
  if (raw->size() < kNonce + kTag) return std::unexpected(kOpaque);
  const std::uint8_t* nonce = raw->data();
  const std::uint8_t* ct = raw->data() + kNonce;
  std::size_t ct_len = raw->size() - kNonce - kTag;
  const std::uint8_t* tag = ct + ct_len;

  CipherCtx c;
  if (!c.ctx) return std::unexpected(kOpaque);
  std::string plain(ct_len, '\0');
  int outl = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1)
    return std::unexpected(kOpaque);
  if (ct_len > 0 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &outl, ct, static_cast<int>(ct_len)) != 1)
    return std::unexpected(kOpaque);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(tag)) != 1)
    return std::unexpected(kOpaque);
  int fin = 0;
  // The tag comparison inside OpenSSL is constant time.
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + outl, &fin) != 1)
    return std::unexpected(kOpaque);

  std::size_t bad_len = 0;
  std::size_t at = utf8_error_at(plain, &bad_len);
  if (at != std::string_view::npos) {
    if (bad_len == 0)
      return std::unexpected(fmt::format("UTF-8 decode failed: incomplete utf-8 byte sequence from index {}", at));
    return std::unexpected(
        fmt::format("UTF-8 decode failed: invalid utf-8 sequence of {} bytes from index {}", bad_len, at));
  }
  return plain;
}

std::expected<std::string, std::string> seal_line_with(const ChannelKey& key, std::string_view json) {
  if (json.size() > kMaxPlaintext) return std::unexpected(std::string("Encryption failed: plaintext too long"));
  std::vector<std::uint8_t> buf(kNonce + json.size() + kTag);
  if (RAND_bytes(buf.data(), kNonce) != 1) return std::unexpected(std::string("Encryption failed: no random nonce"));
  CipherCtx c;
  int outl = 0, fin = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), buf.data()) != 1)
    return std::unexpected(std::string("Encryption failed: cipher error"));
  // EVP takes int lengths: feed large texts in pieces.
  std::size_t done = 0;
  while (done < json.size()) {
    int piece = static_cast<int>(std::min<std::size_t>(json.size() - done, 1u << 30));
    if (EVP_EncryptUpdate(c.ctx, buf.data() + kNonce + done, &outl,
                          reinterpret_cast<const unsigned char*>(json.data()) + done, piece) != 1)
      return std::unexpected(std::string("Encryption failed: cipher error"));
    done += static_cast<std::size_t>(outl);
  }
  if (EVP_EncryptFinal_ex(c.ctx, buf.data() + kNonce + done, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, buf.data() + kNonce + json.size()) != 1)
    return std::unexpected(std::string("Encryption failed: cipher error"));
  return base64_encode(buf.data(), buf.size());
}

std::expected<std::string, std::string> open_line(std::string_view line) {
  return open_line_with(derive_channel_key(), line);
}

std::expected<std::string, std::string> seal_line(std::string_view json) {
  return seal_line_with(derive_channel_key(), json);
}

}  // namespace tarvex
