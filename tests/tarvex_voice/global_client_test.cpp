#include "tarvex_voice/global_client.hpp"

#include <gtest/gtest.h>

#include "support/env_scope.hpp"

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

}  // namespace
