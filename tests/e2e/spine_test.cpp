// The recorder binary's start-up, channel, idle state events and shutdown.
#include <sched.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e/harness.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> messages(RecorderProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.stderr_lines()) out.push_back(log_message(l));
  return out;
}

bool is_layout_line(const std::string& l) {
  // 2026-01-31T09:05:07.123456Z  INFO <spans> tarvex_recorder::...: message
  static const std::string digits = "0123456789";
  if (l.size() < 34) return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25})
    if (digits.find(l[i]) == std::string::npos) return false;
  if (l[4] != '-' || l[7] != '-' || l[10] != 'T' || l[13] != ':' || l[16] != ':' || l[19] != '.' || l[26] != 'Z' ||
      l[27] != ' ')
    return false;
  std::string level = l.substr(28, 5);
  return level == "TRACE" || level == "DEBUG" || level == " INFO" || level == " WARN" || level == "ERROR";
}

std::filesystem::path temp_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("tarvex-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace

TEST(Spine, StdinClosedAtStartExitsZeroWithStartAndShutdownLinesInOrder) {
  RecorderProcess p({.close_stdin_at_start = true});
  ASSERT_EQ(p.wait_exit(10s), 0);
  std::vector<std::string> expected = {
      "Starting RPC mode - waiting for Start/Replay events...",
      "Starting stdout writer thread, debug mode: false",
      "Starting stdin reader thread, debug mode: false",
      "RPC server ready - listening for commands...",
      "Command channel disconnected",
      "Waiting for all sessions to complete...",
      "All sessions completed",
  };
  auto got = messages(p);
  size_t at = 0;
  for (const auto& m : got)
    if (at < expected.size() && m == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << p.stderr_text();
  // The reader's own end races with the server's start; it only has to be there.
  EXPECT_THAT(got, ::testing::Contains("RPC stdin reader thread stopped"));
  for (const auto& l : p.stderr_lines()) EXPECT_TRUE(is_layout_line(l)) << l;
  EXPECT_THAT(p.stderr_text(), HasSubstr(" INFO rpc_server_run: tarvex_recorder::rpc::server: RPC server ready"));
  EXPECT_THAT(p.stderr_text(), HasSubstr("ERROR rpc_server_run: tarvex_recorder::rpc::server: Command channel disconnected"));
}

TEST(Spine, IdleStateEventsAreSealedAndInKeyOrder) {
  RecorderProcess p;
  ASSERT_TRUE(p.wait_for([&] { return p.raw_lines().size() >= 3; }, 10s));
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(10s), 0);
  for (const auto& raw : p.raw_lines()) {
    auto decoded = base64_decode_strict(raw);
    ASSERT_TRUE(decoded) << raw;
    EXPECT_EQ(base64_encode(decoded->data(), decoded->size()), raw);
  }
  auto evs = p.events();
  ASSERT_EQ(evs.size(), p.raw_lines().size());
  std::uint64_t last_ts = 0;
  for (const auto& e : evs) {
    // Without a service URL the network monitor's checks say so from the first.
    static const std::regex state(
        R"re(\{"state":\{"sessions":\{\},"tarvex_voice_network":(null|\{"is_reachable":false,"latency_ms":null,)re"
        R"re("error":"Missing Tarvex Voice gRPC URL \(TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL\)",)re"
        R"re("checked_at":[0-9]+\}),"timestamp":[0-9]+,"meeting_app":null\}\})re");
    ASSERT_TRUE(std::regex_match(e, state)) << e;
    auto ts = nlohmann::json::parse(e)["state"]["timestamp"].get<std::uint64_t>();
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
  }
}

TEST(Spine, IdleStateRoughlyEvery500ms) {
  RecorderProcess p;
  // Counted from the first event: a sanitizer build can take seconds to start.
  ASSERT_TRUE(p.wait_for([&] { return !p.raw_lines().empty(); }, 60s)) << p.stderr_text();
  const auto first = p.raw_lines().size();
  std::this_thread::sleep_for(2200ms);
  auto n = p.raw_lines().size() - first;
  // Four periods fit in 2.2 s; a loaded machine may lose one.
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 5u);
}

TEST(Spine, RejectedLinesAreDroppedAndReadingGoesOn) {
  RecorderProcess p;
  struct Case {
    std::string line;
    std::string log;
  };
  auto key = derive_channel_key_from(kTestKey);
  auto good = *seal_line_with(key, "{\"x\":1}");
  std::string flipped = good;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::vector<Case> cases = {
      {"", "Failed to decrypt input: Invalid encrypted data: too short"},
      {"\r", "Failed to decrypt input: Invalid encrypted data: too short"},
      {"QUJD\r\r", "Failed to decrypt input: Base64 decode failed: "},
      {"QUJDRA", "Failed to decrypt input: Base64 decode failed: "},
      {"QUJD RA==", "Failed to decrypt input: Base64 decode failed: "},
      {base64_encode(reinterpret_cast<const std::uint8_t*>("01234567890"), 11),
       "Failed to decrypt input: Invalid encrypted data: too short"},
      {base64_encode(reinterpret_cast<const std::uint8_t*>("012345678901234567890123456"), 27),
       "Failed to decrypt input: Decryption failed: "},
      {flipped, "Failed to decrypt input: Decryption failed: "},
      {*seal_line_with(key, ""), "Invalid request format: "},
      {*seal_line_with(key, "\"start\""), "Invalid request format: "},
  };
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  for (const auto& c : cases) {
    auto before = p.stderr_lines().size();
    ASSERT_TRUE(p.send_raw(c.line + "\n"));
    // Each rejection is one ERROR line; lines are handled in order, so the
    // first new line belongs to this case.
    ASSERT_TRUE(p.wait_for([&] { return p.stderr_lines().size() > before; })) << c.line;
    auto line = p.stderr_lines()[before];
    EXPECT_EQ(log_message(line).rfind(c.log, 0), 0u) << "line " << c.line << " expected " << c.log << "\n" << line;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
  EXPECT_THAT(p.stderr_text(), HasSubstr("All sessions completed"));
  for (const auto& e : p.events()) EXPECT_EQ(e.rfind("{\"state\":", 0), 0u) << "no event for a dropped line: " << e;
}

TEST(Spine, LastLineWithoutNewlineIsStillRead) {
  RecorderProcess p;
  ASSERT_TRUE(p.send_raw("QUJD RA=="));
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(10s), 0);
  EXPECT_THAT(p.stderr_text(), HasSubstr("Failed to decrypt input: Base64 decode failed"));
}

TEST(Spine, NonUtf8LineEndsOnlyTheReaderThroughItsFatalPath) {
  RecorderProcess p;
  ASSERT_TRUE(p.send_raw("\xff\xfe\n"));
  ASSERT_EQ(p.wait_exit(10s), 0);
  auto err = p.stderr_text();
  EXPECT_THAT(err, HasSubstr("ERROR tarvex_recorder::rpc::stdio: Error reading from stdin error=stream did not contain valid UTF-8 error_type=\"stdin_read_error\""));
  EXPECT_THAT(err, HasSubstr("Error reading from stdin: stream did not contain valid UTF-8"));
  EXPECT_THAT(err, HasSubstr("Command channel disconnected"));
}

TEST(Spine, ClosedStdoutEndsOnlyTheWriterAndTheProcessRunsUntilStdinEnds) {
  RecorderProcess p({.close_stdout_read_end = true});
  ASSERT_TRUE(p.wait_stderr("Failed to write to stdout, exiting...", 10s)) << p.stderr_text();
  EXPECT_THAT(p.stderr_text(), HasSubstr("error_type=\"stdout_write_failed\""));
  ASSERT_TRUE(p.wait_stderr("Failed to write to stdout: Broken pipe", 5s));
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(p.wait_exit(10ms).has_value()) << "the process goes on after the writer ended";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10s), 0);
}

TEST(Spine, ChannelKeyMissingOrMalformedExitsNonZeroWithoutTheValue) {
  const std::string bad = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const auto& [set, value] : std::vector<std::pair<bool, std::string>>{{false, ""}, {true, bad}, {true, "abc"}}) {
    RecorderProcess::Options o;
    if (set) o.env["TARVEX_RECORDER_CHANNEL_KEY"] = value;
    else o.unset.push_back("TARVEX_RECORDER_CHANNEL_KEY");
    RecorderProcess p(o);
    auto rc = p.wait_exit(10s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    EXPECT_THAT(p.stderr_text(), HasSubstr("TARVEX_RECORDER_CHANNEL_KEY"));
    if (!value.empty()) {
      EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr(value)));
    }
    EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr("RPC server ready")));
    EXPECT_TRUE(p.raw_lines().empty());
  }
}

TEST(Spine, LogLevelFromEnvironmentCountsButNotFromDotEnv) {
  auto dir = temp_dir("loglevel");
  std::ofstream(dir / ".env") << "TARVEX_RECORDER_LOG_LEVEL=debug\nNO_COLOR=\n";
  {
    RecorderProcess p({.unset = {"TARVEX_RECORDER_LOG_LEVEL"}, .cwd = dir.string(), .close_stdin_at_start = true});
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr("DEBUG")));
  }
  {
    RecorderProcess p({.env = {{"TARVEX_RECORDER_LOG_LEVEL", "off"}}, .cwd = dir.string(), .close_stdin_at_start = true});
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.stderr_text(), "");
  }
  {
    // Lower-cased beyond ASCII, then refused as a level.
    RecorderProcess p({.env = {{"TARVEX_RECORDER_LOG_LEVEL", "VERBÖSE"}}, .close_stdin_at_start = true});
    ASSERT_EQ(p.wait_exit(10s), 0);
    auto lines = p.stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("ignoring `tarvex_recorder=verböse`: ", 0), 0u) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("ERROR")) << lines[i];
  }
  std::filesystem::remove_all(dir);
}

TEST(Spine, NoColorSwitchesAnsiOff) {
  for (const auto& [value, ansi] : std::vector<std::pair<std::string, bool>>{{"1", false}, {"", true}}) {
    RecorderProcess p({.env = {{"NO_COLOR", value}}, .close_stdin_at_start = true});
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.stderr_text().find("\x1b[") != std::string::npos, ansi) << "NO_COLOR=" << value;
  }
}

TEST(Spine, EventsQueuedAtTheEndOfInputStillReachTheHost) {
  // The answer is queued just before the loop ends; it must not be lost at exit.
  for (int round = 0; round < 5; ++round) {
    RecorderProcess p;
    ASSERT_TRUE(p.send_json(R"({"check":["last","u","d",false,false,false,false]})"));
    p.close_stdin();
    ASSERT_EQ(p.wait_exit(10s), 0);
    bool answered = false;
    for (const auto& e : p.events()) answered |= e.rfind("{\"check_result\":{\"session_id\":\"last\"", 0) == 0;
    EXPECT_TRUE(answered) << "round " << round;
  }
}

TEST(Spine, RuntimeRunsOneWorkerPerAllowedCpuAndTwoAtLeast) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  struct Case {
    std::size_t cpus;
    int workers;
  };
  for (const Case& c : {Case{1, 2}, Case{3, 3}}) {
    if (c.cpus > cpus.size()) continue;
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs");
    // The child inherits the affinity of the thread that forks it.
    cpu_set_t few;
    CPU_ZERO(&few);
    for (std::size_t i = 0; i < c.cpus; ++i) CPU_SET(cpus[i], &few);
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
    RecorderProcess p;
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_TRUE(p.wait_stderr("RPC server ready")) << p.stderr_text();
    auto workers = [&] {
      int n = 0;
      for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", p.pid()))) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "tarvex-runtime-";  // the kernel keeps 15 characters
      }
      return n;
    };
    EXPECT_TRUE(p.wait_for([&] { return workers() == c.workers; }, 5s)) << workers();
  }
}

TEST(Spine, LibrariesOnlySomeSessionsNeedAreNotLoadedAtStart) {
  RecorderProcess p;
  ASSERT_TRUE(p.wait_stderr("RPC server ready")) << p.stderr_text();
  std::ifstream maps(fmt::format("/proc/{}/maps", p.pid()));
  std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  ASSERT_THAT(mapped, HasSubstr("libc.so"));
  for (const char* library : {"libavcodec.so", "libavformat.so", "libavutil.so", "libcurl.so", "libsndfile.so",
                              "librtaudio.so", "libonnxruntime.so", "libopencv_imgcodecs.so"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
}
