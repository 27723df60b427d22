#include "tarvex_voice/token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "rpc/sealed.hpp"
#include "telemetry.hpp"

namespace tarvex {
namespace {

constexpr std::uint64_t kDefaultTtlSeconds = 3600;

enum class KeyEncoding { Raw, Hex, Auto };

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// A variable that is set, UTF-8 and not blank, as stored.
std::optional<std::string> env_non_blank(const char* name) {
  auto v = env_utf8(name);
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

KeyEncoding key_encoding() {
  auto v = env_utf8("JWT_SECRET_KEY_ENCODING");
  if (!v) return KeyEncoding::Raw;
  std::string e = ascii_lower(trim_unicode(*v));
  if (e == "hex") return KeyEncoding::Hex;
  if (e == "auto") return KeyEncoding::Auto;
  return KeyEncoding::Raw;
}

std::uint64_t ttl_seconds() {
  auto v = env_utf8("TARVEX_VOICE_JWT_TTL_SECONDS");
  if (!v) return kDefaultTtlSeconds;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultTtlSeconds;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultTtlSeconds;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return kDefaultTtlSeconds;
    n = n * 10 + d;
  }
  return n;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return fail("odd number of hexadecimal digits (" + std::to_string(s.size()) + ")");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k)
      if (!is_hex_digit(s[k])) return fail("invalid hexadecimal character at index " + std::to_string(k));
    out.push_back(static_cast<std::uint8_t>(hex_value(s[i]) * 16 + hex_value(s[i + 1])));
  }
  return out;
}

bool looks_like_hex_key(std::string_view s) {
  if (s.size() < 16 || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Result<std::vector<std::uint8_t>> key_bytes(const std::string& key, KeyEncoding encoding) {
  std::string_view trimmed = trim_unicode(key);
  switch (encoding) {
    case KeyEncoding::Raw:
      return bytes_of(key);
    case KeyEncoding::Hex:
      if (auto b = hex_decode(trimmed)) return b;
      else return fail(b.error().context("JWT_SECRET_KEY_ENCODING=hex but failed to decode JWT_SECRET_KEY"));
    case KeyEncoding::Auto:
      if (!looks_like_hex_key(trimmed)) return bytes_of(key);
      if (auto b = hex_decode(trimmed)) return b;
      else return fail(b.error().context("JWT_SECRET_KEY_ENCODING=auto detected hex but failed to decode"));
  }
  return bytes_of(key);
}

// Whether the key yields no bytes at all: an HMAC with an empty key is one
// anybody can compute.
bool key_is_empty(const std::string& key, KeyEncoding encoding) {
  if (encoding == KeyEncoding::Hex) return trim_unicode(key).empty();
  return key.empty();
}

std::string base64url(const std::uint8_t* data, std::size_t len) {
  std::string s = base64_encode(data, len);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string base64url(std::string_view text) {
  return base64url(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "HS256") return EVP_sha256();
  if (algorithm == "HS384") return EVP_sha384();
  if (algorithm == "HS512") return EVP_sha512();
  return nullptr;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

Result<std::string> sign_jwt(std::string_view subject) {
  const KeyEncoding encoding = key_encoding();
  const char* raw_key = std::getenv("JWT_SECRET_KEY");
  const char* missing = "Missing JWT_SECRET_KEY (required to sign Tarvex Voice token)";
  if (!raw_key) return fail(Error("environment variable not found").context(missing));
  auto key = env_utf8("JWT_SECRET_KEY");
  if (!key) return fail(Error("environment variable was not valid unicode").context(missing));
  if (key_is_empty(*key, encoding)) return fail(Error("JWT_SECRET_KEY is empty").context(missing));

  std::string algorithm = "HS256";
  if (auto a = env_utf8("JWT_ALGORITHM")) algorithm = unicode_upper(trim_unicode(*a));
  const EVP_MD* md = digest_of(algorithm);
  if (!md) return fail("Unsupported JWT_ALGORITHM=" + algorithm + " (only HS256/HS384/HS512 supported)");

  const std::uint64_t iat = unix_seconds_now();
  const std::uint64_t ttl = ttl_seconds();
  const std::uint64_t exp = iat > UINT64_MAX - ttl ? UINT64_MAX : iat + ttl;

  // std::map keys: the members come out in ascending bytewise order.
  nlohmann::json claims = nlohmann::json::object();
  claims["sub"] = subject;
  claims["userId"] = subject;
  claims["user_id"] = subject;
  claims["iat"] = iat;
  claims["exp"] = exp;
  if (auto iss = env_non_blank("JWT_ISSUER")) claims["iss"] = *iss;
  if (auto aud = env_non_blank("JWT_AUDIENCE")) claims["aud"] = *aud;
  if (auto extra = env_non_blank("TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON")) {
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(*extra);
    } catch (const nlohmann::json::parse_error& e) {
      return fail(Error(e.what()).context("TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON must be valid JSON"));
    }
    if (parsed.is_object())
      for (auto& [name, value] : parsed.items()) claims[name] = value;
  }

  std::string header = R"({"typ":"JWT","alg":")" + algorithm + "\"";
  if (auto kid = env_non_blank("TARVEX_VOICE_JWT_KID")) header += ",\"kid\":" + nlohmann::json(*kid).dump();
  header += "}";

  auto bytes = key_bytes(*key, encoding);
  if (!bytes) return fail(bytes.error());

  std::string signing_input = base64url(header) + "." + base64url(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(md, bytes->data(), static_cast<int>(bytes->size()),
            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len))
    return fail(Error("HMAC computation failed").context("Failed to sign JWT"));
  return signing_input + "." + base64url(mac, mac_len);
}

}  // namespace

Result<std::string> voice_token_resolve(const std::optional<std::string>& configured, std::string_view subject) {
  if (configured) {
    std::string_view t = trim_unicode(*configured);
    if (!t.empty()) return std::string(t);
  }
  if (auto ready = env_non_blank("TARVEX_VOICE_TOKEN")) return std::move(*ready);
  return sign_jwt(subject);
}

Result<std::string> check_token_metadata(std::string_view token) {
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return fail(kInvalidTokenMetadata);
  }
  return std::string(token);
}

}  // namespace tarvex
