// Hostile sizes on stdin: each line is rejected or served without a crash, in
// bounded memory, and the line after it is still read.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "e2e/harness.hpp"
#include "rpc/command.hpp"
#include "support/sanitized.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

constexpr bool kSanitized = testkit::kMemoryFiguresSanitized;

// Peak resident set of a running process, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

std::string check_with(const std::string& id, const std::string& extra) {
  return R"({"check":{"session_id":")" + id +
         R"(","user_id":"u","device_id":"d","request_microphone_permission":false,)"
         R"("request_screenshot_permission":false,"request_system_audio_permission":false,)"
         R"("request_accessibility_permission":false)" +
         extra + "}}";
}

bool answered(RecorderProcess& p, const std::string& id) {
  const std::string head = R"({"check_result":{"session_id":")" + id + "\"";
  for (const auto& e : p.events())
    if (e.rfind(head, 0) == 0) return true;
  return false;
}

}  // namespace

TEST(Limits, HugeDeepAndWideLinesAreServedInBoundedMemory) {
  constexpr std::size_t kMiB = 1 << 20;
  RecorderProcess p;
  ASSERT_TRUE(p.wait_stderr("RPC server ready", 30s)) << p.stderr_text();
  const long base_kib = peak_rss_kib(p.pid());

  // 64 MiB of Base64 with a stray symbol at the end: refused by the decoder.
  std::string junk(64 * kMiB, 'A');
  junk.back() = '!';
  ASSERT_TRUE(p.send_raw(junk + "\n"));
  junk = {};
  ASSERT_TRUE(p.send_json(check_with("after-junk", "")));
  ASSERT_TRUE(p.wait_for([&] { return answered(p, "after-junk"); }, 120s)) << p.stderr_text().substr(0, 4000);

  // A sealed line of 64 MiB: a Check whose unknown key holds a 48 MiB text.
  const std::size_t pad = 64 * kMiB / 4 * 3 - 300;
  ASSERT_TRUE(p.send_json(check_with("huge", R"(,"pad":")" + std::string(pad, 'x') + "\"")));
  ASSERT_TRUE(p.send_json(check_with("after-huge", "")));
  ASSERT_TRUE(p.wait_for([&] { return answered(p, "after-huge"); }, 120s)) << p.stderr_text().substr(0, 4000);
  EXPECT_TRUE(answered(p, "huge"));

  // 100,000 levels of nesting under an unknown key, closed and unclosed.
  constexpr std::size_t kDepth = 100000;
  ASSERT_TRUE(p.send_json(
      check_with("deep", R"(,"deep":)" + std::string(kDepth, '[') + std::string(kDepth, ']'))));
  const std::string deep_open = check_with("deep-open", R"(,"deep":)" + std::string(kDepth, '['));
  ASSERT_TRUE(p.send_json(deep_open));
  ASSERT_TRUE(p.send_json(check_with("after-deep", "")));
  ASSERT_TRUE(p.wait_for([&] { return answered(p, "after-deep"); }, 120s)) << p.stderr_text().substr(0, 4000);
  EXPECT_TRUE(answered(p, "deep"));
  EXPECT_FALSE(answered(p, "deep-open"));

  // 1,000,000 unknown keys before the fields.
  std::string wide = R"({"check":{)";
  for (int i = 0; i < 1000000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide += check_with("wide", "").substr(10);
  ASSERT_TRUE(p.send_json(wide));
  wide = {};
  ASSERT_TRUE(p.send_json(check_with("after-wide", "")));
  ASSERT_TRUE(p.wait_for([&] { return answered(p, "after-wide"); }, 120s)) << p.stderr_text().substr(0, 4000);
  EXPECT_TRUE(answered(p, "wide"));

  const long peak_kib = peak_rss_kib(p.pid());
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(60s), 0) << p.stderr_text().substr(0, 4000);
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("Failed to decrypt input: Base64 decode failed: Invalid symbol 33, offset 67108863."),
            std::string::npos);
  EXPECT_NE(err.find("Invalid request format: " + parse_command(deep_open).error()), std::string::npos);
  std::cout << "recorder peak RSS: " << base_kib / 1024 << " MiB at start, " << peak_kib / 1024
            << " MiB after the hostile lines\n";
  RecordProperty("peak_rss_mib_start", std::to_string(base_kib / 1024));
  RecordProperty("peak_rss_mib_after", std::to_string(peak_kib / 1024));
  // The 64 MiB line needs itself, its decoded bytes and their plaintext: about
  // 170 MiB. Memory that grew with each line would exceed this bound.
  if (!kSanitized) {
    EXPECT_LT(peak_kib - base_kib, 512L * 1024);
  }
}
