// The recorder under an unlucky or careless host: a stderr nobody reads,
// SIGTERM and SIGINT, outputs that are not files, and texts from outside that
// try to forge log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"
#include "tarvex_voice/fake_voice.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr const char* kTone = R"({"kind": "tone", "frequency": 440, "amplitude": 0.5})";

// A microphone hearing `mic`, the system playing `sys`, at `pacing`; `extra`
// adds top-level keys.
std::string scene_json(const std::string& pacing = "\"realtime\"", const std::string& sys = "\"silence\"",
                       const std::string& extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {}, "devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}}{}}})",
                     pacing, kTone, sys, extra);
}

RecorderOptions options(const testkit::TempDir& dir, const std::string& scene,
                        std::map<std::string, std::string> env = {}) {
  const std::string scene_path = dir.file("scene.json");
  std::ofstream(scene_path) << scene;
  env["TARVEX_RECORDER_SCENE"] = scene_path;
  RecorderOptions o;
  o.env = std::move(env);
  o.cwd = dir.path().string();
  for (const char* k : {"TARVEX_VOICE_GRPC_URL", "TARVEX_VOICE_API_URL", "TARVEX_VOICE_TOKEN", "JWT_SECRET_KEY",
                        "TARVEX_RECORDER_LOG_LEVEL"})
    if (!o.env.contains(k)) o.unset.push_back(k);
  return o;
}

Json ids(const std::string& id) { return {{"session_id", id}, {"user_id", "u"}, {"device_id", "d"}}; }
std::string command(const std::string& tag, const std::string& id) { return Json{{tag, ids(id)}}.dump(); }
std::string start_json(const std::string& id, const Json& extra = Json::object()) {
  Json s = ids(id);
  s["num_bands"] = 8;
  s["otel_carrier"] = Json::object();
  s.update(extra);
  return Json{{"start", s}}.dump();
}
std::string check_json(const std::string& id) {
  Json c = ids(id);
  for (const char* k : {"request_microphone_permission", "request_screenshot_permission",
                        "request_system_audio_permission", "request_accessibility_permission"})
    c[k] = false;
  return Json{{"check", c}}.dump();
}

std::size_t chunk_count(RecorderProcess& p, const std::string& id) {
  return of_kind(session_events(p, id), "sync_chunk").size();
}
bool wait_chunks(RecorderProcess& p, const std::string& id, std::size_t n) {
  return p.wait_for([&] { return chunk_count(p, id) >= n; }, 30s);
}
bool has_state(RecorderProcess& p, const std::string& id, const Json& state) {
  for (const auto& s : state_history(session_events(p, id), id))
    if (s == state) return true;
  return false;
}

// A log record, or a line of the system-audio module ("INFO: ", "ERROR: ").
bool is_whole_line(const std::string& line) {
  static const std::regex record(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S)");
  return std::regex_search(line, record) || line.starts_with("INFO: ") || line.starts_with("ERROR: ");
}

std::string shell(const std::string& s) { return testkit::shell_quote(s); }

// The two sizes of a WAV header against the file's length.
void expect_wav_sizes_match(const std::string& path, std::int64_t samples) {
  const auto bytes = testkit::read_bytes(path);
  ASSERT_GE(bytes.size(), 44u);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(u32(40), bytes.size() - 44);
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size() - 44), 2 * samples);
}

}  // namespace

// Session after session logs more than the pipe holds: capture, Stop and the
// files go on as if stderr were read, and the end of input still ends the
// process at once.
TEST(UnreadStderr, TenSessionsInARowRecordAndStopAndTheProcessExitsAtOnce) {
  testkit::TempDir dir;
  auto opt = options(dir, scene_json(R"({"speed": 4})"));
  opt.leave_stderr_unread = true;
  opt.stderr_pipe_size = 4096;  // full within the first session
  RecorderProcess p(opt);
  std::vector<std::size_t> chunks;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(p.send_json(start_json(id, {{"checkpoint", dir.file(id)}})));
    ASSERT_TRUE(wait_chunks(p, id, 4)) << "session " << i << " records nothing";
    ASSERT_TRUE(p.send_json(command("stop", id)));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 30s)) << "session " << i << " does not stop";
    ASSERT_TRUE(has_state(p, id, "idle"));
    chunks.push_back(chunk_count(p, id));
  }
  p.close_stdin();
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(p.wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  for (int i = 0; i < 10; ++i) {
    const auto flac = testkit::read_sound_file(dir.file("s" + std::to_string(i)) + "/audio.flac");
    EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * chunks[i])) << "session " << i;
    EXPECT_EQ(flac.declared_frames, flac.frames) << "session " << i;
  }
  // What the pipe held at the end: it was full long before the last session.
  EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr("Stopping recording session: s9")));
}

// A recording at debug level while a flood of Checks outruns a host that
// reads nothing: the recording goes on, and once stderr is read again the
// lines come whole, with a WARN counting those that did not fit.
TEST(UnreadStderr, ADebugRecordingGoesOnAndTheDroppedRecordsAreToldOnceStderrIsRead) {
  testkit::TempDir dir;
  auto opt = options(dir, scene_json(R"({"speed": 2})"), {{"TARVEX_RECORDER_LOG_LEVEL", "debug"}});
  opt.leave_stderr_unread = true;
  RecorderProcess p(opt);
  ASSERT_TRUE(p.send_json(start_json("s1", {{"checkpoint", dir.file("ckpt")}, {"audio_output", dir.file("out.wav")}})));
  ASSERT_TRUE(wait_chunks(p, "s1", 2));
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(p.send_json(check_json("c" + std::to_string(i))));
  ASSERT_TRUE(p.wait_for(
      [&] {
        const auto events = p.events();
        return std::any_of(events.rbegin(), events.rend(),
                           [](const std::string& e) { return e.find("\"c1499\"") != std::string::npos; });
      },
      30s));
  ASSERT_TRUE(wait_chunks(p, "s1", chunk_count(p, "s1") + 8)) << "the capture stopped";
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s1"); }, 30s)) << "Stop did nothing";
  const std::size_t n = chunk_count(p, "s1");
  const auto flac = testkit::read_sound_file(dir.file("ckpt/audio.flac"));
  EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * n));
  EXPECT_EQ(flac.declared_frames, flac.frames);
  expect_wav_sizes_match(dir.file("out.wav"), flac.frames);

  p.read_stderr_again();
  ASSERT_TRUE(p.wait_stderr("log records: standard error was not being read", 20s));
  p.close_stdin();
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(p.wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);

  static const std::regex warn(
      R"(^\S+Z  WARN tarvex_recorder::logging: Dropped ([1-9]\d*) log records: standard error was not being read$)");
  std::size_t warnings = 0;
  for (const auto& line : p.stderr_lines()) {
    EXPECT_TRUE(is_whole_line(line)) << line;
    warnings += std::regex_match(line, warn);
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_THAT(p.stderr_text(), HasSubstr("All sessions completed"));
}

class StopSignal : public ::testing::TestWithParam<int> {};

// The host's own shutdown: the signal ends the input, the session stops as on
// Stop and both its files are complete.
TEST_P(StopSignal, EndsTheInputAndTheSessionCompletesItsFiles) {
  const int sig = GetParam();
  testkit::TempDir dir;
  RecorderProcess p(options(dir, scene_json()));
  const std::string folder = dir.file("ckpt"), wav = dir.file("out.wav");
  ASSERT_TRUE(p.send_json(start_json("s1", {{"checkpoint", folder}, {"audio_output", wav}})));
  ASSERT_TRUE(wait_chunks(p, "s1", 10)) << p.stderr_text();
  ASSERT_EQ(kill(p.pid(), sig), 0);
  ASSERT_EQ(p.wait_exit(20s), 0) << p.stderr_text();

  const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_THAT(p.stderr_text(),
              HasSubstr(" INFO tarvex_recorder::rpc::server: Received " + name +
                        ": stopping every session as at the end of input\n"));
  EXPECT_THAT(p.stderr_text(), HasSubstr("Stopping recording session: s1"));
  EXPECT_TRUE(has_state(p, "s1", "idle"));
  const auto test = testkit::run_command("flac -t -s " + shell(folder + "/audio.flac"));
  EXPECT_EQ(test.status, 0) << test.output;
  const auto flac = testkit::read_sound_file(folder + "/audio.flac");
  const std::size_t n = chunk_count(p, "s1");
  EXPECT_EQ(flac.declared_frames, flac.frames);
  EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * n));
  expect_wav_sizes_match(wav, flac.frames);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// While the first signal's shutdown waits (here on a LabelPeople call the
// service holds for ten seconds), a second one ends the process at once.
TEST(StopSignal, ASecondSignalEndsTheProcessAtOnce) {
  fake_voice::FakeVoice fake;
  fake.script("LabelPeople", fake_voice::Script::held());
  testkit::TempDir dir;
  RecorderProcess p(
      options(dir, scene_json(), {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_TOKEN", "t"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(R"({"label_people":{"session_id":"s","user_id":"u","labels":[]}})"));
  ASSERT_EQ(fake.wait_for_calls("LabelPeople", 1).size(), 1u);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(p.wait_stderr("Received SIGTERM: stopping every session as at the end of input"));
  EXPECT_FALSE(p.wait_exit(300ms).has_value()) << "the shutdown did not wait for the call";
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(p.pid(), SIGINT), 0);
  EXPECT_EQ(p.wait_exit(20s), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 2s);
}

// An output a writer would hang on (a FIFO nobody reads) or cannot complete
// is refused before the session starts, naming the path; /dev/null still
// takes a recording.
TEST(OutputFiles, FifoSocketAndDirectoryAreRefusedBeforeTheSessionStartsAndDevNullRecords) {
  testkit::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir.file("sock.wav").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  std::filesystem::create_directory(dir.file("dir.wav"));
  RecorderProcess p(options(dir, scene_json(),
                            {{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"},
                             {"TARVEX_VOICE_TOKEN", "t"},
                             {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "0"}}));
  struct Case {
    std::string id;
    std::string path;
    std::string kind;
    bool dictation = false;
  };
  const std::vector<Case> refused = {{"fifo", dir.file("fifo.wav"), "a FIFO"},
                                     {"socket", dir.file("sock.wav"), "a socket"},
                                     {"directory", dir.file("dir.wav"), "a directory"},
                                     {"dictation-fifo", dir.file("fifo.wav"), "a FIFO", true}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    Json extra = {{"audio_output", c.path}};
    if (c.dictation) extra["dictation_config"] = Json::object();
    ASSERT_TRUE(p.send_json(start_json(c.id, extra)));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, c.id); }, 30s)) << p.stderr_text();
    const std::string message = "Audio output " + c.path + " is " + c.kind + ", not a regular file";
    const auto history = state_history(session_events(p, c.id), c.id);
    EXPECT_EQ(history, (std::vector<Json>{"recording", error_state("internal", message), "gone"}));
    EXPECT_EQ(chunk_count(p, c.id), 0u);
    EXPECT_TRUE(of_kind(session_events(p, c.id), "dictation_state_update").empty()) << "the worker started";
    // Log records are written behind the events.
    EXPECT_TRUE(p.wait_stderr(message, 10s)) << p.stderr_text();
  }
  EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr("Successfully initialized AudioTrackSyncer")));

  ASSERT_TRUE(p.send_json(start_json("null", {{"audio_output", "/dev/null"}})));
  ASSERT_TRUE(wait_chunks(p, "null", 4)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("stop", "null")));
  ASSERT_TRUE(p.wait_for([&] { return has_state(p, "null", "idle"); }, 30s)) << p.stderr_text();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

// Texts from outside (a session id, a checkpoint path, a window title, a
// process name) holding line breaks, escape sequences, bidirectional
// overrides or NULs: every stderr line is a whole line of ours and none holds
// them raw; they show as escapes.
TEST(LogLines, HostileTextsNeverForgeALine) {
  struct Hostile {
    std::string name;
    std::string text;
    std::string escaped;
    std::string process_name;  // as the process list reports it: a C string ends at its NUL
  };
  const std::vector<Hostile> hostile = {
      {"newline", "\n2026-01-31T09:05:07.123456Z ERROR forged", "\\n2026-01-31T09:05:07.123456Z ERROR forged",
       "\\n2026-01-31T09:05:07.123456Z ERROR forged"},
      {"escape", "\x1b[2J\x1b[31m", "\\u{1b}[2J\\u{1b}[31m", "\\u{1b}[2J\\u{1b}[31m"},
      {"override", "\u202egnp.exe", "\\u{202e}gnp.exe", "\\u{202e}gnp.exe"},
      {"nul", std::string("a\0b", 3), "a\\0b", "a"},
  };
  testkit::TempDir dir;
  Json windows = Json::array(), processes = Json::array();
  processes.push_back({{"pid", 4242},
                       {"name", "zoom.us"},
                       {"application", {{"name", "zoom.us"}, {"bundle_id", "us.zoom.xos"}}},
                       {"audio", {{{"piri", 1}, {"piro", 1}}}}});
  int number = 50;
  for (const auto& h : hostile) {
    windows.push_back({{"kCGWindowNumber", number++},
                       {"kCGWindowOwnerPID", 4242},
                       {"kCGWindowOwnerName", "zoom.us"},
                       {"kCGWindowName", "Zoom Meeting " + h.text},
                       {"kCGWindowIsOnscreen", true},
                       {"kCGWindowLayer", 0},
                       {"kCGWindowSharingState", 1},
                       {"kCGWindowBounds", {{"X", 0}, {"Y", 25}, {"Width", 1280}, {"Height", 800}}}});
    processes.push_back({{"pid", number + 5000}, {"name", "helper " + h.text}, {"audio", {{{"piri", 1}, {"piro", 1}}}}});
  }
  const std::string extra = ", \"processes\": " + processes.dump() + ", \"windows\": " + windows.dump();
  const std::string speech = testkit::speech_wav_source(dir.file("speech.wav"), 6);
  RecorderProcess p(options(dir, scene_json("\"realtime\"", speech, extra), {{"TARVEX_RECORDER_LOG_LEVEL", "debug"}}));
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    const std::string id = "s " + h.text;
    ASSERT_TRUE(p.send_json(
        start_json(id, {{"checkpoint", dir.file("ck " + h.text)}, {"enable_meeting_analysis", true}})));
    if (h.name == "nul") {  // no file can have this name: refused before it starts
      ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 30s)) << p.stderr_text();
      continue;
    }
    ASSERT_TRUE(wait_chunks(p, id, 2)) << p.stderr_text();
    if (h.name == hostile.front().name) {
      ASSERT_TRUE(p.wait_stderr("Window info: WindowInfo", 30s)) << "no analysis read the windows";
    }
    ASSERT_TRUE(p.send_json(command("stop", id)));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 30s)) << p.stderr_text();
  }
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);

  const std::string err = p.stderr_text();
  for (const auto& line : p.stderr_lines()) {
    EXPECT_TRUE(is_whole_line(line)) << line;
    EXPECT_EQ(line.find_first_of(std::string("\x1b\r\0", 3)), std::string::npos) << line;
    EXPECT_EQ(line.find("\u202e"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("2026-01-31T09:05:07.123456Z")) << line;
  }
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    EXPECT_THAT(err, HasSubstr("Received Start event user_id=\"u\" device_id=\"d\" session_id=\"s " + h.escaped + "\""));
    EXPECT_THAT(err, HasSubstr("recording_session_run{session_id=\"s " + h.escaped + "\""));
    EXPECT_THAT(err, HasSubstr("ck " + h.escaped));
    EXPECT_THAT(err, HasSubstr("title: \"Zoom Meeting " + h.escaped + "\""));
    EXPECT_THAT(err, HasSubstr("name=helper " + h.process_name + ", pid="));
  }
}
