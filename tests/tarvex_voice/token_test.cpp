#include "tarvex_voice/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "rpc/sealed.hpp"
#include "support/env_scope.hpp"

using namespace tarvex;

namespace {

using Vars = test_support::ScopedEnv::Vars;

class TokenEnv : public test_support::ScopedEnv {
 public:
  TokenEnv(std::initializer_list<std::pair<std::string, const char*>> vars) : TokenEnv(Vars(vars)) {}
  explicit TokenEnv(const Vars& vars) : ScopedEnv(vars, {"TARVEX_VOICE_", "JWT_"}) {}
};

std::string base64url_decode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  auto bytes = base64_decode_strict(s);
  EXPECT_TRUE(bytes) << s;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct Jwt {
  std::string header;  // JSON text as sent
  std::string claims;
  std::string signing_input;
  std::string mac;
};

Jwt split(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  EXPECT_NE(b, std::string::npos) << token;
  EXPECT_EQ(token.find('.', b + 1), std::string::npos) << token;
  for (char c : token) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') << token;
  return {base64url_decode(token.substr(0, a)), base64url_decode(token.substr(a + 1, b - a - 1)),
          token.substr(0, b), base64url_decode(token.substr(b + 1))};
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::vector<std::string> member_names(const std::string& json) {
  std::vector<std::string> names;
  const auto parsed = nlohmann::ordered_json::parse(json);
  for (const auto& [k, v] : parsed.items()) names.push_back(k);
  return names;
}

std::uint64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(VoiceTokenResolve, ConfiguredThenReadyToken) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    const char* ready;
    std::string expected;
  } cases[] = {
      {"configured is trimmed", "  tok en \t", " ready ", "tok en"},
      {"blank configured falls to the ready token, kept as stored", "  \u3000 ", "  ready  ", "  ready  "},
      {"no configured token", std::nullopt, "ready", "ready"},
  };
  for (const auto& c : cases) {
    TokenEnv env({{"TARVEX_VOICE_TOKEN", c.ready}, {"JWT_SECRET_KEY", "k"}});
    auto t = voice_token_resolve(c.configured, "u1");
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(*t, c.expected) << c.name;
  }
  TokenEnv env({{"TARVEX_VOICE_TOKEN", " \n "}, {"JWT_SECRET_KEY", "k"}});
  auto t = voice_token_resolve(std::string(" "), "u1");
  ASSERT_TRUE(t);
  EXPECT_EQ(split(*t).header, R"({"typ":"JWT","alg":"HS256"})") << "a blank ready token signs a JWT";
}

TEST(VoiceTokenResolve, FailuresInTheirOrder) {
  const char* missing = "Missing JWT_SECRET_KEY (required to sign Tarvex Voice token)";
  struct Case {
    const char* name;
    Vars env;
    std::string message;
    std::vector<std::string> causes;
  } cases[] = {
      {"no key", {{"JWT_ALGORITHM", "RS256"}}, missing, {"environment variable not found"}},
      {"key not UTF-8", {{"JWT_SECRET_KEY", "\xff"}}, missing, {"environment variable was not valid unicode"}},
      {"empty key signs nothing", {{"JWT_SECRET_KEY", ""}, {"JWT_ALGORITHM", "RS256"}}, missing,
       {"JWT_SECRET_KEY is empty"}},
      {"blank hex key has no bytes", {{"JWT_SECRET_KEY", "  "}, {"JWT_SECRET_KEY_ENCODING", "hex"}}, missing,
       {"JWT_SECRET_KEY is empty"}},
      {"algorithm before claims",
       {{"JWT_SECRET_KEY", "k"}, {"JWT_ALGORITHM", "RS256"}, {"TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON", "{"}},
       "Unsupported JWT_ALGORITHM=RS256 (only HS256/HS384/HS512 supported)",
       {}},
      {"algorithm trimmed and upper-cased in the text", {{"JWT_SECRET_KEY", "k"}, {"JWT_ALGORITHM", " es256 "}},
       "Unsupported JWT_ALGORITHM=ES256 (only HS256/HS384/HS512 supported)", {}},
      {"blank algorithm", {{"JWT_SECRET_KEY", "k"}, {"JWT_ALGORITHM", "  "}},
       "Unsupported JWT_ALGORITHM= (only HS256/HS384/HS512 supported)", {}},
      {"claims before key decoding",
       {{"JWT_SECRET_KEY", "abc"}, {"JWT_SECRET_KEY_ENCODING", "hex"}, {"TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON", "{"}},
       "TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON must be valid JSON",
       {"*"}},
      {"text after the claims value", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON", "{} x"}},
       "TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON must be valid JSON", {"*"}},
      {"odd hex key", {{"JWT_SECRET_KEY", " abc "}, {"JWT_SECRET_KEY_ENCODING", "hex"}},
       "JWT_SECRET_KEY_ENCODING=hex but failed to decode JWT_SECRET_KEY", {"odd number of hexadecimal digits (3)"}},
      {"non-hex character", {{"JWT_SECRET_KEY", "0g"}, {"JWT_SECRET_KEY_ENCODING", " HEX"}},
       "JWT_SECRET_KEY_ENCODING=hex but failed to decode JWT_SECRET_KEY",
       {"invalid hexadecimal character at index 1"}},
  };
  for (const auto& c : cases) {
    TokenEnv env(c.env);
    auto t = voice_token_resolve(std::nullopt, "u1");
    ASSERT_FALSE(t) << c.name << ": " << *t;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
    if (c.causes == std::vector<std::string>{"*"}) {
      EXPECT_EQ(t.error().causes().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(t.error().causes(), c.causes) << c.name;
    }
  }
}

TEST(VoiceTokenResolve, SignsTheJwtTable) {
  struct Case {
    const char* name;
    Vars env;
    const EVP_MD* md;
    std::string key;  // the HMAC key bytes expected
    std::string header;
    std::uint64_t ttl;
    nlohmann::json claims;  // expected members besides iat and exp
  };
  auto base = [](std::string sub) {
    return nlohmann::json{{"sub", sub}, {"userId", sub}, {"user_id", sub}};
  };
  const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
  auto with = [&](nlohmann::json j, nlohmann::json extra) {
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  Case cases[] = {
      {"defaults", {{"JWT_SECRET_KEY", " secret "}}, EVP_sha256(), " secret ", hs256, 3600, base("u-1")},
      {"hs384 in any case with blanks",
       {{"JWT_SECRET_KEY", "k"}, {"JWT_ALGORITHM", " hS384\t"}},
       EVP_sha384(), "k", R"({"typ":"JWT","alg":"HS384"})", 3600, base("u-1")},
      {"full Unicode upper-casing", {{"JWT_SECRET_KEY", "k"}, {"JWT_ALGORITHM", "h\u017f512"}}, EVP_sha512(), "k",
       R"({"typ":"JWT","alg":"HS512"})", 3600, base("u-1")},
      {"ttl with plus", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", "+60"}}, EVP_sha256(), "k", hs256,
       60, base("u-1")},
      {"negative ttl", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", "-60"}}, EVP_sha256(), "k", hs256,
       3600, base("u-1")},
      {"ttl with a blank", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", " 60"}}, EVP_sha256(), "k",
       hs256, 3600, base("u-1")},
      {"ttl with a unit", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", "60s"}}, EVP_sha256(), "k", hs256,
       3600, base("u-1")},
      {"empty ttl", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", ""}}, EVP_sha256(), "k", hs256, 3600,
       base("u-1")},
      {"ttl beyond 64 bits", {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_TTL_SECONDS", "18446744073709551616"}},
       EVP_sha256(), "k", hs256, 3600, base("u-1")},
      {"auto: 16 hex digits decode",
       {{"JWT_SECRET_KEY", " 00112233445566fF "}, {"JWT_SECRET_KEY_ENCODING", "Auto"}},
       EVP_sha256(), std::string("\x00\x11\x22\x33\x44\x55\x66\xff", 8), hs256, 3600, base("u-1")},
      {"auto: 15 digits are raw", {{"JWT_SECRET_KEY", "0011223344556ff"}, {"JWT_SECRET_KEY_ENCODING", "auto"}},
       EVP_sha256(), "0011223344556ff", hs256, 3600, base("u-1")},
      {"auto: 17 digits are raw", {{"JWT_SECRET_KEY", "00112233445566ff0"}, {"JWT_SECRET_KEY_ENCODING", "auto"}},
       EVP_sha256(), "00112233445566ff0", hs256, 3600, base("u-1")},
      {"auto: a non-hex digit is raw, untrimmed",
       {{"JWT_SECRET_KEY", " 00112233445566fg"}, {"JWT_SECRET_KEY_ENCODING", "auto"}},
       EVP_sha256(), " 00112233445566fg", hs256, 3600, base("u-1")},
      {"raw: hex digits are raw", {{"JWT_SECRET_KEY", "00112233445566ff"}, {"JWT_SECRET_KEY_ENCODING", "raw"}},
       EVP_sha256(), "00112233445566ff", hs256, 3600, base("u-1")},
      {"unknown encoding is raw", {{"JWT_SECRET_KEY", "00112233445566ff"}, {"JWT_SECRET_KEY_ENCODING", "base64"}},
       EVP_sha256(), "00112233445566ff", hs256, 3600, base("u-1")},
      {"hex", {{"JWT_SECRET_KEY", "\t0aFf\n"}, {"JWT_SECRET_KEY_ENCODING", " hex "}}, EVP_sha256(),
       std::string("\x0a\xff", 2), hs256, 3600, base("u-1")},
      {"issuer, audience and kid as stored",
       {{"JWT_SECRET_KEY", "k"}, {"JWT_ISSUER", " iss "}, {"JWT_AUDIENCE", "aud\"x"}, {"TARVEX_VOICE_JWT_KID", "k 1"}},
       EVP_sha256(), "k", R"({"typ":"JWT","alg":"HS256","kid":"k 1"})", 3600,
       with(base("u-1"), {{"iss", " iss "}, {"aud", "aud\"x"}})},
      {"blank issuer, audience and kid are unset",
       {{"JWT_SECRET_KEY", "k"}, {"JWT_ISSUER", " "}, {"JWT_AUDIENCE", ""}, {"TARVEX_VOICE_JWT_KID", "  "}},
       EVP_sha256(), "k", hs256, 3600, base("u-1")},
      {"extra claims replace and sort",
       {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON", " \n{\"z\":1,\"sub\":\"other\",\"a\":[1,{}]}\t"}},
       EVP_sha256(), "k", hs256, 3600,
       {{"a", {1, nlohmann::json::object()}}, {"sub", "other"}, {"userId", "u-1"}, {"user_id", "u-1"}, {"z", 1}}},
      {"extra claims that are not an object add nothing",
       {{"JWT_SECRET_KEY", "k"}, {"TARVEX_VOICE_JWT_EXTRA_CLAIMS_JSON", "[1,2]"}},
       EVP_sha256(), "k", hs256, 3600, base("u-1")},
  };
  for (const auto& c : cases) {
    TokenEnv env(c.env);
    const auto before = now_s();
    auto t = voice_token_resolve(std::nullopt, "u-1");
    const auto after = now_s();
    ASSERT_TRUE(t) << c.name << ": " << t.error().debug();
    Jwt jwt = split(*t);
    EXPECT_EQ(jwt.header, c.header) << c.name;
    EXPECT_EQ(jwt.mac, hmac(c.md, c.key, jwt.signing_input)) << c.name;
    auto names = member_names(jwt.claims);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << c.name << ": " << jwt.claims;
    EXPECT_EQ(nlohmann::ordered_json::parse(jwt.claims).dump(), jwt.claims) << c.name << ": compact";
    auto claims = nlohmann::json::parse(jwt.claims);
    ASSERT_TRUE(claims["iat"].is_number_unsigned()) << c.name;
    const auto iat = claims["iat"].get<std::uint64_t>();
    EXPECT_GE(iat, before) << c.name;
    EXPECT_LE(iat, after) << c.name;
    EXPECT_EQ(claims["exp"].get<std::uint64_t>() - iat, c.ttl) << c.name;
    claims.erase("iat");
    claims.erase("exp");
    EXPECT_EQ(claims, c.claims) << c.name;
  }
}

TEST(VoiceTokenResolve, EveryResolutionSignsAnew) {
  TokenEnv env({{"JWT_SECRET_KEY", "k"}});
  auto a = voice_token_resolve(std::nullopt, "a");
  auto b = voice_token_resolve(std::nullopt, "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(nlohmann::json::parse(split(*b).claims)["sub"], "b");
}

TEST(CheckTokenMetadata, OnlyPrintableAsciiPasses) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {"", true},
      {" ", true},
      {"eyJ.abc-_~!\"#$%&'()*+,/:;<=>?@[\\]^`{|}", true},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
      {"\x7f", false},
      {"\x80", false},
      {"caf\xc3\xa9", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    auto m = check_token_metadata(c.token);
    if (c.ok) {
      ASSERT_TRUE(m) << c.token;
      EXPECT_EQ(*m, c.token);
    } else {
      ASSERT_FALSE(m) << c.token;
      EXPECT_EQ(m.error().message(), "Invalid JWT token for gRPC metadata");
      EXPECT_TRUE(m.error().causes().empty());
    }
  }
}

}  // namespace
