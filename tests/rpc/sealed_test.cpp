#include "rpc/sealed.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace tarvex;

namespace {
// No OpenSSL call before main: the exit test below needs a process in which
// init_crypto_for_process comes first.
const ChannelKey& test_key() {
  static const ChannelKey key = derive_channel_key_from(std::string(64, 'a'));
  return key;
}
std::string b64(std::string_view s) { return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

TEST(Sealed, KeyIsSha256OfThePhraseText) {
  // sha256 of 64 ASCII 'a' characters
  auto k = derive_channel_key_from(std::string(64, 'a'));
  static const std::uint8_t expected[32] = {0xff, 0xe0, 0x54, 0xfe, 0x7a, 0xe0, 0xcb, 0x6d, 0xc6, 0x5c, 0x3a,
                                            0xf9, 0xb6, 0x1d, 0x52, 0x09, 0xf4, 0x39, 0x85, 0x1d, 0xb4, 0x3d,
                                            0x0b, 0xa5, 0x99, 0x73, 0x37, 0xdf, 0x15, 0x46, 0x68, 0xeb};
  EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.end()), std::vector<std::uint8_t>(expected, expected + 32));
  EXPECT_TRUE(is_valid_pass_phrase(std::string(64, 'f')));
  EXPECT_FALSE(is_valid_pass_phrase(std::string(64, 'F')));
  EXPECT_FALSE(is_valid_pass_phrase(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_pass_phrase(std::string(64, 'g')));
}

TEST(Sealed, StrictBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QQ", false, ""},           // padding missing
      {"QUI", false, ""},          // padding missing
      {"Q", false, ""},            // impossible length
      {"QR==", false, ""},         // non-zero bits after the data
      {"QUJ=", false, ""},         // non-zero bits after the data
      {"QU I=", false, ""},        // whitespace
      {"QUJD\n", false, ""},
      {"QQ==QUJD", false, ""},     // padding in the middle
      {"Q===", false, ""},
      {"QUJD-_==", false, ""},     // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
    }
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Sealed, OpenLineRejectionsInOrder) {
  auto good = *seal_line_with(test_key(), "{}");
  struct Case {
    std::string line;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"", "Invalid encrypted data: too short"},
      {"QUJDRA", "Base64 decode failed: "},
      {b64(std::string(11, 'x')), "Invalid encrypted data: too short"},
      {b64(std::string(12, 'x')), "Decryption failed: "},
      {b64(std::string(27, 'x')), "Decryption failed: "},
      {b64(std::string(40, 'x')), "Decryption failed: "},
  };
  // A changed bit anywhere in nonce, ciphertext or tag.
  auto raw = *base64_decode_strict(good);
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, raw.size() - 1}) {
    auto copy = raw;
    copy[at] ^= 0x01;
    cases.push_back({base64_encode(copy.data(), copy.size()), "Decryption failed: "});
  }
  for (const auto& c : cases) {
    auto r = open_line_with(test_key(), c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  // The same text for a short remainder and a wrong tag: no detail leaks.
  EXPECT_EQ(open_line_with(test_key(), b64(std::string(12, 'x'))).error(), open_line_with(test_key(), cases.back().line).error());
}

TEST(Sealed, RoundTripsWithFreshNonces) {
  for (std::string text : {std::string(), std::string("{\"check\":{}}"), std::string(70000, 'z'), std::string("é/\"")}) {
    auto a = seal_line_with(test_key(), text);
    auto b = seal_line_with(test_key(), text);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base64_decode_strict(*a)->size(), 12 + text.size() + 16);
    EXPECT_EQ(open_line_with(test_key(), *a), text);
    EXPECT_EQ(open_line_with(test_key(), *b), text);
  }
  auto other = derive_channel_key_from(std::string(64, 'b'));
  EXPECT_FALSE(open_line_with(other, *seal_line_with(test_key(), "x")));
}

TEST(Sealed, InvalidUtf8PlaintextNamesItsIndex) {
  auto sealed = *seal_line_with(test_key(), std::string("ab\xff", 3));
  auto r = open_line_with(test_key(), sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("UTF-8 decode failed: ", 0), 0u);
  EXPECT_NE(r.error().find("index 2"), std::string::npos) << r.error();
}

// Threads that are still sealing when the process exits must not meet a torn
// down OpenSSL: without init_crypto_for_process nearly every child crashes in
// exit(). Each child is this test binary run afresh, so that it is the first
// to initialise OpenSSL, as the recorder is.
TEST(Sealed, ExitWhileOtherThreadsSealIsClean) {
  if (std::getenv("TARVEX_SEALED_EXIT_CHILD")) {
    if (!init_crypto_for_process()) _exit(3);
    for (int t = 0; t < 2; ++t)
      std::thread([] {
        for (;;) (void)open_line_with(test_key(), *seal_line_with(test_key(), "{\"check\":{}}"));
      }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
  }
  constexpr int kChildren = 10;
  int unclean = 0;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      setenv("TARVEX_SEALED_EXIT_CHILD", "1", 1);
      execl("/proc/self/exe", "tarvex_tests", "--gtest_filter=Sealed.ExitWhileOtherThreadsSealIsClean",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++unclean;
  }
  EXPECT_EQ(unclean, 0) << "of " << kChildren << " children";
}
