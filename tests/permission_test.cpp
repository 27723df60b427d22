#include "permission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/dlfcn.hpp"
#include "platform/permission_store.hpp"
#include "platform/scene.hpp"
#include "record/system_tap/audio_recording_permission.hpp"
#include "record/system_tap/module_log.hpp"
#include "support/log_capture.hpp"
#include "thread.hpp"

using namespace tarvex;
using platform::PermissionKind;
using platform::PermissionState;

namespace {

constexpr const char* P = "tarvex_recorder::permission: ";

// Never destroyed: a detached completion of the TCC stand-in may still write a
// line while the test process exits.
std::mutex& g_lib_mu = *new std::mutex();
std::vector<std::string>& g_lib_lines = *new std::vector<std::string>();
void lib_sink(std::string_view line) {
  std::lock_guard lk(g_lib_mu);
  g_lib_lines.emplace_back(line);
}
std::vector<std::string> lib_lines() {
  std::lock_guard lk(g_lib_mu);
  return g_lib_lines;
}

struct Case {
  std::string name;
  std::string setting;  // the permission's scene value
  bool request;
  bool result;
  std::vector<std::string> logs;  // "LEVEL message", in order
  int requests;                   // requests the stand-in saw
  bool prompt_shown = false;
};

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARVEX_RECORDER_TCC_PATH", TARVEX_TCC_LIBRARY, 1);
    system_tap::AudioRecordingPermission::reset_for_testing();
    system_tap::set_lib_log_sink_for_testing(&lib_sink);
    std::lock_guard lk(g_lib_mu);
    g_lib_lines.clear();
  }
  void TearDown() override { system_tap::set_lib_log_sink_for_testing(nullptr); }

  void run(const char* key, bool (*check)(bool), const std::vector<Case>& cases, const std::string& extra = "") {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (c.request ? " (request)" : " (no request)"));
      test_support::LogCapture logs;
      platform::use_scene_for_testing(
          fmt::format(R"({{"version": 1, "permissions": {{"{}": {}{}}}}})", key, c.setting, extra));
      EXPECT_EQ(check(c.request), c.result);
      std::vector<std::string> want;
      for (const auto& l : c.logs) {
        auto sp = l.find(' ');
        want.push_back(l.substr(0, sp) + " " + P + l.substr(sp + 1));
      }
      EXPECT_EQ(logs.lines(), want);
      auto j = platform::journal_snapshot();
      ASSERT_EQ(static_cast<int>(j.permission_requests.size()), c.requests);
      if (c.requests) {
        EXPECT_EQ(j.permission_requests[0].prompt_shown, c.prompt_shown);
      }
    }
  }
};

std::string check_line(const char* what, bool request) {
  return fmt::format("INFO Checking {} permission (request_permission: {})...", what, request);
}

}  // namespace

TEST_F(Permissions, Microphone) {
  auto c = [](bool r) { return check_line("microphone", r); };
  std::vector<Case> cases;
  for (bool r : {false, true}) {
    cases.push_back({"authorized", "\"authorized\"", r, true, {c(r), "INFO Microphone permission: AUTHORIZED"}, 0});
    cases.push_back({"restricted", "\"restricted\"", r, false, {c(r), "WARN Microphone permission: RESTRICTED"}, 0});
    cases.push_back({"denied", "\"denied\"", r, false,
                     {c(r), "WARN Microphone permission: DENIED",
                      "INFO Please grant microphone permission in System Preferences > Security & Privacy > Privacy > Microphone"},
                     0});
    cases.push_back({"unknown status", "7", r, false, {c(r), "WARN Microphone permission: UNKNOWN status"}, 0});
  }
  // Only read, never asked for: an undetermined microphone stays undetermined
  // whatever the flag and whatever the user would answer.
  for (bool r : {false, true})
    cases.push_back({"not determined", R"({"status": "not_determined", "on_request": "authorized"})", r, false,
                     {c(r), "INFO Microphone permission: NOT_DETERMINED"}, 0});
  run("microphone", &check_microphone_permission, cases);
}

TEST_F(Permissions, MicrophoneWithoutTheMediaTypeConstantAborts) {
  platform::use_scene_for_testing(R"({"version": 1, "permissions": {"av_media_type_audio": false}})");
  try {
    check_microphone_permission(false);
    FAIL() << "no abort";
  } catch (const ThreadAbort& e) {
    EXPECT_STREQ(e.what(), "AVMediaTypeAudio should be available");
  }
}

TEST_F(Permissions, Screenshot) {
  auto c = [](bool r) { return check_line("screenshot", r); };
  const std::string failed = "WARN Screenshot permission check: FAILED - Screen recording permission not granted";
  const std::string asking = "INFO Requesting screen recording permission from user...";
  std::vector<Case> cases;
  for (bool r : {false, true})
    cases.push_back({"authorized", "\"authorized\"", r, true, {c(r), "INFO Screenshot permission check: SUCCESS"}, 0});
  for (const char* st : {"\"not_determined\"", "\"denied\"", "\"restricted\""})
    cases.push_back({st, st, false, false, {c(false), failed}, 0});
  cases.push_back({"not determined, user grants", R"({"status": "not_determined", "on_request": "authorized"})", true,
                   true, {c(true), failed, asking, "INFO Screenshot permission: User granted permission"}, 1, true});
  cases.push_back({"not determined, user refuses", R"({"status": "not_determined", "on_request": "denied"})", true,
                   false,
                   {c(true), failed, asking, "INFO Screenshot permission dialog shown to user (requires System Preferences)"},
                   1, true});
  cases.push_back({"denied: asked, but no prompt", "\"denied\"", true, false,
                   {c(true), failed, asking, "INFO Screenshot permission dialog shown to user (requires System Preferences)"},
                   1, false});
  run("screen_capture", &check_screenshot_permission, cases);
}

TEST_F(Permissions, Accessibility) {
  auto c = [](bool r) { return check_line("accessibility", r); };
  const std::string failed = "WARN Accessibility permission check: FAILED - Process is not trusted";
  std::vector<Case> cases;
  for (bool r : {false, true})
    cases.push_back({"trusted", "\"authorized\"", r, true, {c(r), "INFO Accessibility permission check: SUCCESS"}, 0});
  for (const char* st : {"\"not_determined\"", "\"denied\"", "\"restricted\""}) {
    cases.push_back({st, st, false, false, {c(false), failed}, 0});
    cases.push_back({st, st, true, false,
                     {c(true), failed, "INFO Requesting accessibility permission from user...",
                      "INFO Accessibility permission dialog shown to user"},
                     1, std::string(st) == "\"not_determined\""});
  }
  run("accessibility", &check_accessibility_permission, cases);
}

TEST_F(Permissions, AccessibilityGrantedAtThePromptShowsInTheNextCheck) {
  platform::use_scene_for_testing(R"({"version": 1, "permissions": {"accessibility": "not_determined"}})");
  EXPECT_FALSE(check_accessibility_permission(true));
  EXPECT_TRUE(check_accessibility_permission(false));
}

TEST_F(Permissions, SystemAudioThroughTheTccLibrary) {
  const std::string c = "INFO Checking system audio permission...";
  std::vector<Case> cases;
  for (bool r : {false, true}) {
    cases.push_back({"authorized", "\"authorized\"", r, true, {c}, 0});
    cases.push_back({"denied: never asked", "\"denied\"", r, false, {c}, 0});
    cases.push_back({"restricted reads as denied", "\"restricted\"", r, false, {c}, 0});
  }
  cases.push_back({"not determined", "\"not_determined\"", false, false, {c}, 0});
  cases.push_back({"not determined, user grants", R"({"status": "not_determined", "on_request": "authorized"})", true,
                   true, {c}, 1, true});
  cases.push_back({"not determined, user refuses", R"({"status": "not_determined", "on_request": "denied"})", true,
                   false, {c}, 1, true});
  cases.push_back({"an unknown answer counts as not determined", "5", true, true, {c}, 1, true});
  run("system_audio", &check_system_audio_permission, cases);
}

TEST_F(Permissions, SystemAudioRequestCompletionIsLoggedByTheModule) {
  platform::use_scene_for_testing(
      R"({"version": 1, "permissions": {"system_audio": {"status": "not_determined", "on_request": "denied"}}})");
  EXPECT_FALSE(check_system_audio_permission(true));
  // The completion runs later on the library's thread (earlier cases' completions may arrive too).
  const std::string want = "INFO: Request finished with result: false\n";
  auto seen = [&] {
    auto l = lib_lines();
    return std::find(l.begin(), l.end(), want) != l.end();
  };
  for (int i = 0; i < 500 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen());
}

TEST_F(Permissions, SystemAudioWithoutTheFrameworkOrItsEntryPoints) {
  struct Gap {
    const char* tcc;
    std::vector<std::string> lines;
  };
  const Gap gaps[] = {
      {R"({"library": "missing"})", {"ERROR: Preflight SPI missing\n", "ERROR: Request SPI missing\n", "ERROR: Preflight SPI missing\n"}},
      {R"({"missing_symbols": ["TCCAccessPreflight"]})",
       {"ERROR: Preflight SPI missing\n", "ERROR: Preflight SPI missing\n"}},
      {R"({"missing_symbols": ["TCCAccessRequest"]})", {"ERROR: Request SPI missing\n"}},
  };
  for (const auto& g : gaps) {
    SCOPED_TRACE(g.tcc);
    system_tap::AudioRecordingPermission::reset_for_testing();
    {
      std::lock_guard lk(g_lib_mu);
      g_lib_lines.clear();
    }
    platform::use_scene_for_testing(fmt::format(
        R"({{"version": 1, "permissions": {{"system_audio": "not_determined", "tcc": {}}}}})", g.tcc));
    EXPECT_FALSE(check_system_audio_permission(true));
    std::vector<std::string> errors;
    for (auto& l : lib_lines())
      if (l.starts_with("ERROR: ")) errors.push_back(l);
    EXPECT_EQ(errors, g.lines);
  }
}

TEST(TccLibraryPath, SettingAndDefault) {
  setenv("TARVEX_RECORDER_TCC_PATH", "/opt/tcc/libtcc.so", 1);
  EXPECT_EQ(platform::tcc_library_path(), "/opt/tcc/libtcc.so");
  // A relative path would depend on the working directory: the default stands.
  setenv("TARVEX_RECORDER_TCC_PATH", "libtcc.so", 1);
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(platform::tcc_library_path(), (exe_dir / "libtarvex_tcc.so").string());
  unsetenv("TARVEX_RECORDER_TCC_PATH");
  EXPECT_EQ(platform::tcc_library_path(), (exe_dir / "libtarvex_tcc.so").string());
}
