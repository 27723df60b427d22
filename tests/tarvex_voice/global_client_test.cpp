#include "tarvex_voice/global_client.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/tcp_faults.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;

namespace {

struct UrlCase {
  const char* name;
  const char* grpc_url;  // null: unset
  const char* api_url;
  const char* expected;  // null: the missing-URL error
};

TEST(VoiceGrpcUrlFromEnv, ResolvesTheTable) {
  const UrlCase cases[] = {
      {"host and port, blanks and two slashes", "  localhost:50051//  ", nullptr, "http://localhost:50051"},
      {"Unicode blanks count as blanks", "\u3000voice.test:1/\u2003", nullptr, "http://voice.test:1"},
      {"trailing slashes go after the blanks", "h:1 /", nullptr, "http://h:1 "},
      {"a scheme is kept as written", "https://voice.test/api/", nullptr, "https://voice.test/api"},
      {"capital scheme kept as written", "HTTPS://voice.test", nullptr, "HTTPS://voice.test"},
      {"scheme marker in the query counts", "voice.test/x?next=a://b", nullptr, "voice.test/x?next=a://b"},
      {"the gRPC variable wins", "a:1", "b:2", "http://a:1"},
      {"blanks only fall back", "   ", "b:2", "http://b:2"},
      {"slashes only fall back", "///", "b:2", "http://b:2"},
      {"empty falls back", "", "https://b", "https://b"},
      {"not UTF-8 falls back", "\xff\xfe", "b:2", "http://b:2"},
      {"neither set", nullptr, nullptr, nullptr},
      {"both blank or slashes", " / ", "//", nullptr},
      {"api blank only", nullptr, " \t\n", nullptr},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env({{"TARVEX_VOICE_GRPC_URL", c.grpc_url}, {"TARVEX_VOICE_API_URL", c.api_url}}, {});
    auto url = voice_grpc_url_from_env();
    if (c.expected) {
      ASSERT_TRUE(url) << c.name << ": " << url.error().message();
      EXPECT_EQ(*url, c.expected) << c.name;
    } else {
      ASSERT_FALSE(url) << c.name << ": " << *url;
      EXPECT_EQ(url.error().message(),
                "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)")
          << c.name;
      EXPECT_TRUE(url.error().causes().empty()) << c.name;
    }
  }
}

// Any scheme but http and https would be dialled in clear, token and all,
// whatever it promises: it is refused before anything is sent.
TEST(VoiceClientConnect, OtherSchemesAreRefusedBeforeAnythingIsSent) {
  voice_test::VoiceEnv env;
  clear_voice_client_cache();
  fake_voice::SilentListener listener;
  const std::string where = "127.0.0.1:" + std::to_string(listener.port());
  for (const std::string scheme : {"grpcs", "GRPCS", "grpc", "h2", "ftp"}) {
    auto r = voice_test::connect(scheme + "://" + where);
    ASSERT_FALSE(r) << scheme;
    EXPECT_EQ(r.error().message(), "Invalid Tarvex Voice gRPC URL") << scheme;
    ASSERT_EQ(r.error().causes().size(), 1u) << scheme;
    std::string lower = scheme;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(r.error().causes().front(),
              "scheme \"" + lower + "\" is not supported: use https:// (TLS) or http://")
        << scheme;
  }
  EXPECT_EQ(listener.accepted(), 0) << "nothing was dialled";
}

// Whether a URL puts the token on the wire in clear, decided without
// connecting anywhere.
TEST(VoiceUrlSendsTokenInClear, PlainHttpToAHostOutsideTheLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:50051", false},
      {"http://LocalHost:50051", false},
      {"http://localhost.:50051", false},
      {"http://127.0.0.1:50051", false},
      {"http://127.254.3.9", false},
      {"http://[::1]:50051", false},
      {"http://[0:0:0:0:0:0:0:1]:50051", false},
      {"http://[::ffff:127.0.0.1]:50051", false},
      {"https://voice.example.com", false},  // TLS
      {"https://10.0.0.7:443", false},
      {"http://voice.example.com:50051", true},
      {"http://localhost.example.com", true},
      {"http://mylocalhost", true},
      {"http://10.0.0.7:50051", true},
      {"http://128.0.0.1", true},
      {"http://126.255.255.255", true},
      {"http://0.0.0.0:50051", true},
      {"http://[::2]:50051", true},
      {"http://[::ffff:10.0.0.7]:50051", true},
      {"http://[fe80::1]:50051", true},
  };
  for (const auto& [url, in_clear] : cases) EXPECT_EQ(voice_url_sends_token_in_clear(url), in_clear) << url;
}

// A loopback service in clear is the usual local set-up: no warning for it.
TEST(VoiceClientConnect, PlainHttpToTheLoopbackWarnsOfNothing) {
  voice_test::VoiceEnv env;
  clear_voice_client_cache();
  test_support::LogCapture logs;
  fake_voice::FakeVoice fake;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    clear_voice_client_cache();
    auto client = voice_test::connect("http://" + host + ":" + std::to_string(fake.port()));
    ASSERT_TRUE(client) << host << ": " << client.error().debug();
  }
  EXPECT_TRUE(logs.matching("travels unencrypted").empty());
  clear_voice_client_cache();
}

}  // namespace
