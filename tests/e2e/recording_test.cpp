// Recording sessions through the binary, on simulated devices: the events a
// host sees, the checkpoint folder and the output file on disk, Pause and
// Resume, the error states and the meeting analyses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "checkpoint.hpp"
#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"
#include "support/tmpfs.hpp"
#include "support/wav.hpp"
#include "tarvex_voice/fake_voice.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr const char* kTone = R"({"kind": "tone", "frequency": 440, "amplitude": 0.5})";

struct SceneParts {
  std::string mic_source = kTone;
  std::string sys_source = "\"silence\"";
  std::string permissions = "{}";
  std::string mic_faults = "[]";
  bool input_device = true;
};

std::string scene_json(const SceneParts& p) {
  return fmt::format(R"({{"version": 1, "audio": {{"devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}, "faults": {}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": {}, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}},
      "permissions": {}}})",
                     p.mic_source, p.mic_faults, p.input_device ? "73" : "null", p.sys_source, p.permissions);
}

// Speech at 48 kHz as a looping WAV source, written into `dir`.
std::string speech_source(const testkit::TempDir& dir) { return testkit::speech_wav_source(dir.file("speech.wav"), 8); }

// The recorder in a fresh folder (no .env above it), on `scene`, with no
// speech service settings unless the test gives them.
RecorderOptions options(const testkit::TempDir& dir, const SceneParts& scene,
                        std::map<std::string, std::string> env = {}) {
  const std::string scene_path = dir.file("scene.json");
  std::ofstream(scene_path) << scene_json(scene);
  env["TARVEX_RECORDER_SCENE"] = scene_path;
  RecorderOptions o;
  o.env = std::move(env);
  o.cwd = dir.path().string();
  for (const char* k : {"TARVEX_VOICE_GRPC_URL", "TARVEX_VOICE_API_URL", "TARVEX_VOICE_TOKEN", "JWT_SECRET_KEY"})
    if (!o.env.contains(k)) o.unset.push_back(k);
  return o;
}

std::string ids(const std::string& id) { return R"("session_id":")" + id + R"(","user_id":"u","device_id":"d")"; }
std::string command(const std::string& tag, const std::string& id) { return "{\"" + tag + "\":{" + ids(id) + "}}"; }

// A start command with the given extra members (each `"key":value`).
std::string start_json(const std::string& id, const std::string& extra = "") {
  return "{\"start\":{" + ids(id) + R"(,"num_bands":8,"otel_carrier":{})" + (extra.empty() ? "" : "," + extra) + "}}";
}
std::string quoted(const std::string& s) { return Json(s).dump(); }

// The recorder's events, parsed, with what the tests ask of them.
struct Events {
  std::vector<Json> all;
  explicit Events(RecorderProcess& p) {
    for (const auto& e : p.events()) all.push_back(Json::parse(e));
  }
  std::vector<Json> of(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : all)
      if (e.contains(kind)) out.push_back(e[kind]);
    return out;
  }
  std::vector<Json> chunks(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& c : of("sync_chunk"))
      if (c["session_id"] == id) out.push_back(c);
    return out;
  }
  // The session's recorder_state in each state event that lists it.
  std::vector<Json> states(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& s : of("state"))
      if (s["sessions"].contains(id)) out.push_back(s["sessions"][id]["recorder_state"]);
    return out;
  }
  // Position in `all` of the first event at or after `from` that `pred` holds for.
  template <class P>
  std::size_t find(P pred, std::size_t from = 0) const {
    for (std::size_t i = from; i < all.size(); ++i)
      if (pred(all[i])) return i;
    return all.size();
  }
  bool has_state(const std::string& id, const Json& state) const {
    for (const auto& s : states(id))
      if (s == state) return true;
    return false;
  }
  // Whether a state event after the session's last one no longer lists it.
  bool session_gone(const std::string& id) const {
    bool seen = false;
    for (const auto& s : of("state")) {
      if (s["sessions"].contains(id)) seen = true;
      else if (seen) return true;
    }
    return false;
  }
};

bool is_state_of(const Json& e, const std::string& id, const Json& state) {
  return e.contains("state") && e["state"]["sessions"].contains(id) && e["state"]["sessions"][id]["recorder_state"] == state;
}
bool is_chunk_of(const Json& e, const std::string& id) {
  return e.contains("sync_chunk") && e["sync_chunk"]["session_id"] == id;
}

bool wait_chunks(RecorderProcess& p, const std::string& id, std::size_t n, std::chrono::milliseconds limit = 30s) {
  return p.wait_for([&] { return Events(p).chunks(id).size() >= n; }, limit);
}

std::string read_text(const std::string& path) {
  auto b = testkit::read_bytes(path);
  return {b.begin(), b.end()};
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Recording, TwoSecondsOfToneAndSpeechGiveConsistentEventsAndCompleteFiles) {
  testkit::TempDir dir;
  SceneParts scene;
  scene.sys_source = speech_source(dir);
  RecorderProcess p(options(dir, scene));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string folder = dir.file("a/b");
  ASSERT_TRUE(p.send_json(start_json("s1", R"("checkpoint":)" + quoted(folder))));
  ASSERT_TRUE(wait_chunks(p, "s1", 1)) << p.stderr_text();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).has_state("s1", "idle"); }, 30s)) << p.stderr_text();

  // Everything is on disk once "idle" is out.
  const Events at_idle(p);
  const std::size_t n = at_idle.chunks("s1").size();
  const auto flac = testkit::read_sound_file(folder + "/audio.flac");
  EXPECT_EQ(flac.sample_rate, 16000);
  EXPECT_EQ(flac.channels, 2);
  EXPECT_EQ(flac.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * n));
  EXPECT_EQ(flac.declared_frames, flac.frames);
  EXPECT_GT(testkit::tone_share(flac.channel(0), 440, 16000), 0.9);
  EXPECT_LT(testkit::tone_share(flac.channel(1), 440, 16000), 0.05);
  EXPECT_GT(testkit::rms(flac.channel(1)), 0.01);

  const std::string metadata = read_text(folder + "/metadata.json");
  const auto start_timestamp = Json::parse(metadata)["start_timestamp"].get<std::uint64_t>();
  EXPECT_EQ(metadata, checkpoint_metadata_text({"s1", start_timestamp, 8}));
  EXPECT_FALSE(std::filesystem::exists(folder + "/meeting_analysis.json"));

  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }));
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);

  const Events ev(p);
  const auto states = ev.states("s1");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "recording");
  const auto chunks = ev.chunks("s1");
  ASSERT_GE(chunks.size(), 10u);
  EXPECT_EQ(chunks.size(), n) << "a chunk after idle";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    EXPECT_EQ(c["sequence_id"], i);
    EXPECT_EQ(c["duration"], (i + 1) * 128000000ull);
    EXPECT_EQ(c["elapsed"].get<std::uint64_t>(), c["timestamp"].get<std::uint64_t>() - start_timestamp);
    EXPECT_EQ(c["mic_spectrum"].size(), 8u);
    EXPECT_EQ(c["sys_spectrum"].size(), 8u);
  }
  const std::size_t idle = ev.find([](const Json& e) { return is_state_of(e, "s1", "idle"); });
  EXPECT_EQ(ev.find([](const Json& e) { return is_chunk_of(e, "s1"); }, idle), ev.all.size());
}

class RecordingOutput : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordingOutput, IsWrittenByItsExtensionWithEveryChunk) {
  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string ext = GetParam();
  const std::string out = dir.file("out" + ext);
  ASSERT_TRUE(p.send_json(start_json("s1", ext.empty() ? "" : R"("audio_output":)" + quoted(out))));
  ASSERT_TRUE(wait_chunks(p, "s1", 6)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).has_state("s1", "idle"); }, 30s)) << p.stderr_text();
  const std::size_t n = Events(p).chunks("s1").size();
  if (ext.empty()) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"scene.json"});
  } else if (ext == ".m4a") {
    auto probe = testkit::run_command("ffprobe -v error -show_entries format=format_name:stream=codec_name,profile,sample_rate,channels "
                                      "-of default=nw=1 " + testkit::shell_quote(out));
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_THAT(probe.output, HasSubstr("format_name=aac"));
    EXPECT_THAT(probe.output, HasSubstr("codec_name=aac"));
    EXPECT_THAT(probe.output, HasSubstr("profile=LC"));
    EXPECT_THAT(probe.output, HasSubstr("sample_rate=16000"));
    EXPECT_THAT(probe.output, HasSubstr("channels=1"));
  } else {
    const auto f = testkit::read_sound_file(out);
    EXPECT_EQ(f.format & SF_FORMAT_TYPEMASK, ext == ".wav" ? SF_FORMAT_WAV : SF_FORMAT_FLAC);
    EXPECT_EQ(f.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(f.sample_rate, 16000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.frames, static_cast<std::int64_t>(2048 * n));
    EXPECT_EQ(f.declared_frames, f.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Extensions, RecordingOutput, ::testing::Values(".wav", ".flac", ".m4a", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("none") : info.param.substr(1); });

// A second session on the folder the first one writes is refused before it
// touches a file, and the first session's files stay whole.
TEST(Recording, ASecondSessionOnAFolderInUseIsRefusedAndTheFirstKeepsItsFiles) {
  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string folder = dir.file("ckpt");
  ASSERT_TRUE(p.send_json(start_json("s1", R"("checkpoint":)" + quoted(folder))));
  ASSERT_TRUE(wait_chunks(p, "s1", 2)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(start_json("s2", R"("checkpoint":)" + quoted(dir.file("other/../ckpt")))));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s2"); }, 30s)) << p.stderr_text();
  ASSERT_TRUE(wait_chunks(p, "s1", Events(p).chunks("s1").size() + 2));
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).has_state("s1", "idle"); }, 30s)) << p.stderr_text();

  const Events ev(p);
  const std::string refusal = "Checkpoint folder " + folder + " is in use by session s1";
  EXPECT_EQ(ev.states("s2").back(), Json({{"error", {{"code", "internal"}, {"message", refusal}}}}));
  EXPECT_TRUE(ev.chunks("s2").empty());
  // Log records are written behind the events.
  EXPECT_TRUE(p.wait_stderr("Failed to run recording session: " + refusal, 10s)) << p.stderr_text();
  const auto metadata = Json::parse(read_text(folder + "/metadata.json"));
  EXPECT_EQ(metadata["session_id"], "s1");
  const auto flac = testkit::read_sound_file(folder + "/audio.flac");
  EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * ev.chunks("s1").size()));
  EXPECT_EQ(flac.declared_frames, flac.frames);
}

TEST(Recording, PauseResumeAndStopWhilePausedThenClosedInputStopsTheNext) {
  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1")));
  ASSERT_TRUE(wait_chunks(p, "s1", 3)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("pause", "s1")));
  ASSERT_TRUE(p.send_json(command("pause", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return count_of(p.stderr_text(), "Paused recording for session: s1") == 2; }));
  std::this_thread::sleep_for(600ms);
  const std::size_t before = Events(p).chunks("s1").size();
  ASSERT_TRUE(p.send_json(command("resume", "s1")));
  ASSERT_TRUE(wait_chunks(p, "s1", before + 3));
  ASSERT_TRUE(p.send_json(command("pause", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return count_of(p.stderr_text(), "Paused recording for session: s1") == 3; }));
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 30s)) << p.stderr_text();

  const Events ev(p);
  // Between each "paused" and the next "recording" no chunk arrives, and the
  // numbers go on where they stopped.
  const auto chunks = ev.chunks("s1");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["sequence_id"], i);
    EXPECT_EQ(chunks[i]["duration"], (i + 1) * 128000000ull);
  }
  const std::size_t paused = ev.find([](const Json& e) { return is_state_of(e, "s1", "paused"); });
  const std::size_t resumed = ev.find([](const Json& e) { return is_state_of(e, "s1", "recording"); }, paused);
  ASSERT_LT(resumed, ev.all.size());
  EXPECT_EQ(ev.find([](const Json& e) { return is_chunk_of(e, "s1"); }, paused), ev.find([](const Json& e) { return is_chunk_of(e, "s1"); }, resumed));
  const std::size_t paused_again = ev.find([](const Json& e) { return is_state_of(e, "s1", "paused"); }, resumed);
  EXPECT_EQ(ev.find([](const Json& e) { return is_chunk_of(e, "s1"); }, paused_again), ev.all.size());
  EXPECT_EQ(ev.states("s1").back(), "idle");
  EXPECT_EQ(count_of(p.stderr_text(), "Paused recording for session: s1"), 3u);

  // The end of the host's input stops a running session like Stop.
  ASSERT_TRUE(p.send_json(start_json("s2")));
  ASSERT_TRUE(wait_chunks(p, "s2", 2)) << p.stderr_text();
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(30s), 0);
  EXPECT_EQ(Events(p).states("s2").back(), "idle");
  EXPECT_THAT(p.stderr_text(), HasSubstr("Stopping recording session: s2"));
}

struct ErrorCase {
  std::string name;
  SceneParts scene;
  std::string start_extra;             // members added to Start; {dir} is the test folder
  std::vector<std::string> messages;   // the error states published, in order
  std::vector<std::string> logs{};     // lines stderr must hold
  std::vector<std::string> absent{};   // lines stderr must not hold
  bool stop_after_first_chunk = false;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string with_dir(std::string text, const testkit::TempDir& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path().string());
  return text;
}

class RecordingError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordingError, EndsInTheErrorStateAndLeavesTheSnapshot) {
  const ErrorCase& c = GetParam();
  testkit::TempDir dir;
  testkit::write_bytes(dir.file("plain-file"), {1});
  RecorderProcess p(options(dir, c.scene));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1", with_dir(c.start_extra, dir))));
  if (c.stop_after_first_chunk) {
    ASSERT_TRUE(wait_chunks(p, "s1", 1)) << p.stderr_text();
    ASSERT_TRUE(p.send_json(command("stop", "s1")));
  }
  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 60s)) << p.stderr_text();
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);

  std::vector<std::string> published;
  for (const auto& s : Events(p).states("s1")) {
    if (s == "idle") published.push_back("idle");
    if (s.is_object()) {
      EXPECT_EQ(s["error"]["code"], "internal");
      const std::string m = s["error"]["message"];
      if (published.empty() || published.back() != m) published.push_back(m);
    }
  }
  std::vector<std::string> expected;
  for (const auto& m : c.messages) expected.push_back(with_dir(m, dir));
  ASSERT_EQ(published.size(), expected.size()) << ::testing::PrintToString(published);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].ends_with("…")) EXPECT_THAT(published[i], ::testing::StartsWith(expected[i].substr(0, expected[i].size() - 3)));
    else EXPECT_EQ(published[i], expected[i]);
  }
  const std::string err = p.stderr_text();
  for (const auto& l : c.logs) EXPECT_THAT(err, HasSubstr(with_dir(l, dir)));
  for (const auto& l : c.absent) EXPECT_THAT(err, ::testing::Not(HasSubstr(l)));
}

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> cases;
  {
    ErrorCase c{"system_audio_denied", {}, "", {"System audio permission is required for system audio capture"}};
    c.scene.permissions = R"({"system_audio": "denied"})";
    c.logs = {R"(ERROR recording_session_run{session_id="s1" user_id="u" device_id="d"}: tarvex_recorder::rpc::record_session: System audio permission not granted permission_type="system_audio" error_type="permission_denied")",
              "Failed to run recording session: System audio permission is required for system audio capture",
              "Recording session s1 failed: System audio permission is required for system audio capture"};
    c.absent = {"Checking microphone permission"};
    cases.push_back(c);
  }
  {
    ErrorCase c{"microphone_denied", {}, "", {"Microphone permission is required to start recording"}};
    c.scene.permissions = R"({"microphone": "denied"})";
    c.logs = {R"(Microphone permission not granted permission_type="microphone" error_type="permission_denied")"};
    cases.push_back(c);
  }
  {
    ErrorCase c{"no_input_device", {}, "", {"Failed to create audio syncer: No input device available", "No input device available"}};
    c.scene.input_device = false;
    c.absent = {"Failed to initialize AudioTrackSyncer"};
    cases.push_back(c);
  }
  {
    ErrorCase c{"checkpoint_on_a_file", {}, R"("checkpoint":"{dir}/plain-file")",
                {"Failed to create checkpoint folder: {dir}/plain-file"}};
    // The error's debug form, its causes on the same line.
    c.logs = {"Failed to run recording session: Failed to create checkpoint folder: {dir}/plain-file\\n\\nCaused by:\\n    File exists (os error 17)"};
    cases.push_back(c);
  }
  {
    // The session's only file cannot be made: the session ends without a Stop.
    ErrorCase c{"output_folder_missing", {}, R"("audio_output":"{dir}/missing/out.wav")",
                {"Audio worker failed: Failed to create audio output {dir}/missing/out.wav: No such file or directory (os error 2)"}};
    c.logs = {"Audio worker failed, exiting..."};
    cases.push_back(c);
  }
  {
    ErrorCase c{"microphone_stalled", {}, "",
                {"Failed to create audio syncer: Failed to initialize AudioTrackSyncer: Some(Microphone audio timeout)",
                 "Failed to initialize AudioTrackSyncer: Some(Microphone audio timeout)"}};
    c.scene.mic_faults = R"([{"kind": "stall", "after_buffers": 0}])";
    for (int i = 0; i < 10; ++i)
      c.logs.push_back(fmt::format("Failed to initialize AudioTrackSyncer attempt={} max_retries=10", i));
    c.absent = {"attempt=10"};
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingError, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- files that cannot be written

// A WAV output as the writer finished it: its sample count, or -1 when its
// header does not describe the file.
std::int64_t finished_wav_samples(const std::string& path) {
  const auto f = testkit::read_s16_wav(path);
  return f.sizes_match ? static_cast<std::int64_t>(f.samples.size()) : -1;
}

// What `flac -t` says of a FLAC file, and how many frames it declares and
// decodes to. The file is checked on a copy, since the tool may write
// beside it and the disk it is on may be full.
struct FlacCheck {
  bool tested = false;
  std::string output;
  std::int64_t declared = -1, decoded = -1;
};
FlacCheck check_flac(const std::string& path, const testkit::TempDir& scratch) {
  FlacCheck c;
  const std::string copy = scratch.file("checked.flac");
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  auto t = testkit::run_command("flac --silent --test " + testkit::shell_quote(copy));
  c.tested = t.status == 0;
  c.output = t.output;
  const auto f = testkit::read_sound_file(copy);
  c.declared = f.declared_frames;
  c.decoded = f.frames;
  return c;
}

struct FileFailureCase {
  std::string name;
  std::string output;      // audio_output; {dir} is the test folder
  std::string checkpoint;  // checkpoint folder
  std::string record;      // the ERROR logged when the file fails
  std::string failure;     // the final state's message, after "Audio worker failed: "
  bool read_only_folder = false;      // {dir}/ro is a read-only file system
  bool directory_at_audio = false;    // a folder stands at {dir}/ckpt/audio.flac
};

void PrintTo(const FileFailureCase& c, std::ostream* os) { *os << c.name; }

class RecordingFileFailure : public ::testing::TestWithParam<FileFailureCase> {};

// One file that cannot be made costs only itself: the ERROR comes at once,
// the recording and the other file go on to the Stop, the other file holds
// every chunk, and the final state names the file that failed.
TEST_P(RecordingFileFailure, TheOtherFileIsCompleteAndTheFinalStateNamesTheFailedOne) {
  const FileFailureCase& c = GetParam();
  testkit::TempDir dir;
  std::optional<testkit::SmallTmpfs> read_only;
  if (c.read_only_folder) {
    read_only.emplace(dir.path() / "ro", 64, true);
    if (read_only->refusal()) GTEST_SKIP() << "no read-only folder for root: " << *read_only->refusal();
  }
  if (c.directory_at_audio) std::filesystem::create_directories(dir.file("ckpt/audio.flac"));
  RecorderProcess p(options(dir, {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string output = with_dir(c.output, dir), folder = with_dir(c.checkpoint, dir);
  ASSERT_TRUE(p.send_json(start_json("s1", R"("audio_output":)" + quoted(output) + R"(,"checkpoint":)" + quoted(folder))));
  ASSERT_TRUE(p.wait_stderr(with_dir(c.record, dir))) << p.stderr_text();
  const std::size_t at_error = Events(p).chunks("s1").size();
  ASSERT_TRUE(wait_chunks(p, "s1", at_error + 4)) << "the recording did not go on\n" << p.stderr_text();
  EXPECT_FALSE(Events(p).session_gone("s1"));
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 30s)) << p.stderr_text();

  const Events ev(p);
  const std::size_t n = ev.chunks("s1").size();
  const auto states = ev.states("s1");
  EXPECT_EQ(states.back(), error_state("internal", "Audio worker failed: " + with_dir(c.failure, dir)));
  EXPECT_FALSE(ev.has_state("s1", "idle")) << "idle promises complete files";
  if (c.directory_at_audio) {
    EXPECT_EQ(finished_wav_samples(output), static_cast<std::int64_t>(2048 * n));
  } else {
    const FlacCheck f = check_flac(folder + "/audio.flac", dir);
    EXPECT_TRUE(f.tested) << f.output;
    EXPECT_EQ(f.decoded, static_cast<std::int64_t>(2048 * n));
    EXPECT_EQ(f.declared, f.decoded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFileFailure,
    ::testing::Values(
        FileFailureCase{"output_in_a_missing_folder", "{dir}/missing/out.wav", "{dir}/ckpt",
                        "tarvex_recorder::codec::worker: Failed to create audio output path=\"{dir}/missing/out.wav\" "
                        "error=No such file or directory (os error 2) error_type=\"audio_worker_failed\"",
                        "Failed to create audio output {dir}/missing/out.wav: No such file or directory (os error 2)"},
        FileFailureCase{"output_in_a_read_only_folder", "{dir}/ro/out.wav", "{dir}/ckpt",
                        "tarvex_recorder::codec::worker: Failed to create audio output path=\"{dir}/ro/out.wav\" "
                        "error=Read-only file system (os error 30)",
                        "Failed to create audio output {dir}/ro/out.wav: Read-only file system (os error 30)", true},
        FileFailureCase{"checkpoint_audio_is_a_folder", "{dir}/out.wav", "{dir}/ckpt",
                        "tarvex_recorder::codec::worker: Failed to create checkpoint audio path=\"{dir}/ckpt/audio.flac\" "
                        "error=Is a directory (os error 21)",
                        "Failed to create checkpoint audio {dir}/ckpt/audio.flac: Is a directory (os error 21)", false,
                        true}),
    [](const auto& info) { return info.param.name; });

// Microseconds since midnight of a log line's UTC timestamp
// ("2026-01-31T09:05:07.123456Z ...").
std::int64_t log_time_us(const std::string& line) {
  const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2));
  const double sec = std::stod(line.substr(17, 9));
  return (static_cast<std::int64_t>(h) * 3600 + m * 60) * 1'000'000 + static_cast<std::int64_t>(sec * 1e6);
}
// b - a for two times of day, across midnight.
std::int64_t us_between(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kDay = 86'400'000'000;
  return ((b - a) % kDay + kDay) % kDay;
}
std::optional<std::int64_t> first_record_time(RecorderProcess& p, const std::string& message) {
  for (const auto& l : p.stderr_lines())
    if (log_message(l).starts_with(message)) return log_time_us(l);
  return std::nullopt;
}

class RecordingFullDisk : public ::testing::TestWithParam<bool> {};

// A recording onto a disk that fills up: the ERROR comes when the write
// fails, with the path and the system's reason. While a file is left the
// recording goes on; once every file has failed the session ends at once,
// without a Stop. What the full disk holds is a whole file: `flac -t` passes
// and the stream information counts what decodes.
TEST_P(RecordingFullDisk, FailsEachFileWhenItsWriteFailsAndLeavesWhatWasWrittenDecodable) {
  const bool every_file = GetParam();
  testkit::TempDir dir;
  testkit::SmallTmpfs disk(dir.path() / "disk", 96);
  if (disk.refusal()) GTEST_SKIP() << "no small disk to fill: " << *disk.refusal();
  SceneParts scene;
  // Noise: neither file compresses, so the disk fills within seconds.
  scene.mic_source = R"({"kind": "noise", "amplitude": 0.5})";
  scene.sys_source = R"({"kind": "noise", "amplitude": 0.5, "seed": 7})";
  RecorderProcess p(options(dir, scene));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string folder = disk.file("ckpt"), audio = folder + "/audio.flac";
  const std::string output = every_file ? disk.file("out.wav") : dir.file("out.wav");
  ASSERT_TRUE(p.send_json(start_json("s1", R"("audio_output":)" + quoted(output) + R"(,"checkpoint":)" + quoted(folder))));

  const std::string full = ": No space left on device (os error 28)";
  const std::string audio_failure = "Failed to write checkpoint audio " + audio + full;
  const std::string output_failure = "Failed to write audio output " + output + full;
  ASSERT_TRUE(p.wait_stderr("Failed to write checkpoint audio path=\"" + audio +
                            "\" error=No space left on device (os error 28) error_type=\"audio_worker_failed\""))
      << p.stderr_text();
  if (every_file) {
    ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 30s)) << p.stderr_text();
    // Log records are written behind the events: wait for the last of them.
    ASSERT_TRUE(p.wait_stderr("Audio worker failed, exiting...")) << p.stderr_text();
    ASSERT_TRUE(p.wait_stderr("Failed to run recording session")) << p.stderr_text();
    EXPECT_THAT(p.stderr_text(), HasSubstr("Failed to write audio output path=\"" + output + "\" error=No space left on device (os error 28)"));
    EXPECT_THAT(p.stderr_text(), ::testing::Not(HasSubstr("Stopping recording session")));
    // At once: the session ends within a few chunks of its last file's failure.
    const auto gave_up = first_record_time(p, "Audio worker failed, exiting...");
    const auto ended = first_record_time(p, "Failed to run recording session");
    ASSERT_TRUE(gave_up && ended) << p.stderr_text();
    // A sanitizer build on a loaded machine takes far longer than 128 ms a chunk.
    EXPECT_LT(us_between(*gave_up, *ended), 3'000'000) << "the session ran on after its last file failed";
    const std::string message = Events(p).states("s1").back()["error"]["message"];
    EXPECT_THAT(message, ::testing::StartsWith("Audio worker failed: "));
    EXPECT_THAT(message, HasSubstr(audio_failure));
    EXPECT_THAT(message, HasSubstr(output_failure));
    const auto wav = testkit::read_s16_wav(output);
    EXPECT_TRUE(wav.sizes_match) << "the WAV header does not describe the file";
    EXPECT_GT(wav.samples.size(), 0u);
  } else {
    const std::size_t at_error = Events(p).chunks("s1").size();
    ASSERT_TRUE(wait_chunks(p, "s1", at_error + 4)) << "the recording did not go on\n" << p.stderr_text();
    EXPECT_FALSE(Events(p).session_gone("s1"));
    ASSERT_TRUE(p.send_json(command("stop", "s1")));
    ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 30s)) << p.stderr_text();
    const Events ev(p);
    EXPECT_EQ(ev.states("s1").back(), error_state("internal", "Audio worker failed: " + audio_failure));
    EXPECT_EQ(finished_wav_samples(output), static_cast<std::int64_t>(2048 * ev.chunks("s1").size()))
        << "the output lost chunks";
  }
  const FlacCheck f = check_flac(audio, dir);
  EXPECT_TRUE(f.tested) << f.output;
  EXPECT_GT(f.decoded, 0);
  EXPECT_EQ(f.declared, f.decoded);
  EXPECT_EQ(f.decoded % 4096, 0) << "the last frame is not whole";
}

INSTANTIATE_TEST_SUITE_P(Files, RecordingFullDisk, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("every_file_on_it") : std::string("the_checkpoint_on_it");
});

struct MeetingCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string error;
};

void PrintTo(const MeetingCase& c, std::ostream* os) { *os << c.name; }

class RecordingMeeting : public ::testing::TestWithParam<MeetingCase> {};

TEST_P(RecordingMeeting, UnusableSpeechServiceIsReportedOnceAndTheRecordingGoesOn) {
  const MeetingCase& c = GetParam();
  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}, c.env));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1", R"("meeting_config":{})")));
  ASSERT_TRUE(wait_chunks(p, "s1", 4)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).has_state("s1", "idle"); }, 30s)) << p.stderr_text();
  const Events ev(p);
  const auto updates = ev.of("meeting_state_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], Json({{"session_id", "s1"},
                              {"status", "error"},
                              {"state", nullptr},
                              {"error", c.error},
                              {"upload_progress", nullptr},
                              {"offline_job_status", nullptr},
                              {"offline_job_progress", nullptr}}));
  // Log records are written behind the events.
  EXPECT_TRUE(p.wait_stderr("Meeting gRPC disabled due to invalid meeting_config session_id=\"s1\" error=" + c.error, 10s))
      << p.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingMeeting,
    ::testing::Values(MeetingCase{"no_url", {}, "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)"},
                      MeetingCase{"no_token", {{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:9"}},
                                  "Missing JWT_SECRET_KEY (required to sign Tarvex Voice token)"}),
    [](const auto& info) { return info.param.name; });

class RecordingAnalysis : public ::testing::TestWithParam<bool> {};

TEST_P(RecordingAnalysis, SpeechOnTheSystemTrackStartsAnalysesWhenEnabled) {
  const bool enabled = GetParam();
  testkit::TempDir dir;
  SceneParts scene;
  scene.sys_source = speech_source(dir);
  RecorderProcess p(options(dir, scene));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::string folder = dir.file("ckpt");
  ASSERT_TRUE(p.send_json(start_json(
      "s1", R"("checkpoint":)" + quoted(folder) + R"(,"enable_meeting_analysis":)" + (enabled ? "true" : "false"))));
  ASSERT_TRUE(p.wait_for(
      [&] {
        for (const auto& c : Events(p).chunks("s1"))
          if (c["sys_vad"].get<double>() > 0.5) return true;
        return false;
      },
      30s))
      << p.stderr_text();
  ASSERT_TRUE(wait_chunks(p, "s1", Events(p).chunks("s1").size() + 8));
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return Events(p).session_gone("s1"); }, 30s)) << p.stderr_text();
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(20s), 0);

  const Events ev(p);
  const auto infos = ev.of("runtime_info");
  const auto chunks = ev.chunks("s1");
  if (!enabled) {
    EXPECT_TRUE(infos.empty());
    EXPECT_FALSE(std::filesystem::exists(folder + "/meeting_analysis.json"));
    return;
  }
  ASSERT_FALSE(infos.empty());
  // Each analysis comes from a chunk with speech, moved forward by the same
  // time in all three of its times.
  std::set<std::uint64_t> triggers;
  for (const auto& r : infos) {
    EXPECT_EQ(r["session_id"], "s1");
    EXPECT_EQ(r["meeting_analysis"], Json::parse(R"({"title":null,"id":null,"attendees":[],"image":null})"));
    bool found = false;
    for (const auto& c : chunks) {
      if (c["sys_vad"].get<double>() <= 0.5 || triggers.contains(c["sequence_id"])) continue;
      const auto d = r["duration"].get<std::uint64_t>() - c["duration"].get<std::uint64_t>();
      // A sanitizer build on a loaded machine runs seconds behind the capture clock.
      if (r["duration"] < c["duration"] || d > 20'000'000'000) continue;
      if (r["elapsed"].get<std::uint64_t>() - c["elapsed"].get<std::uint64_t>() == d &&
          r["timestamp"].get<std::uint64_t>() - c["timestamp"].get<std::uint64_t>() == d) {
        triggers.insert(c["sequence_id"].get<std::uint64_t>());
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << r.dump();
  }
  // Nothing before the first chunk with speech.
  const std::size_t first_speech =
      ev.find([](const Json& e) { return is_chunk_of(e, "s1") && e["sync_chunk"]["sys_vad"].get<double>() > 0.5; });
  EXPECT_LT(first_speech, ev.find([](const Json& e) { return e.contains("runtime_info"); }));
  const std::string lines = read_text(folder + "/meeting_analysis.json");
  EXPECT_GE(count_of(lines, "{\"title\":null,\"id\":null,\"attendees\":[],\"image\":null}\n"), infos.size());
  EXPECT_EQ(count_of(lines, "\n"), count_of(lines, "{\"title\":null,\"id\":null,\"attendees\":[],\"image\":null}\n"));
}

INSTANTIATE_TEST_SUITE_P(OnOff, RecordingAnalysis, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("on") : std::string("off"); });

// The live meeting worker through the binary: the Start's people, the host's
// cues of a MeetingConfigUpdate and the end of the meeting at Stop reach the
// service, and the host sees the stream's states up to "completed".
TEST(RecordingStream, StreamsTheMeetingToTheServiceUntilItsResult) {
  namespace pb = fake_voice::pb;
  fake_voice::FakeVoice fake;
  pb::MeetingResponse init;
  init.mutable_init()->mutable_state()->set_sequence_id(-1);
  pb::MeetingResponse result;
  result.mutable_result()->set_audio_time(1.0);
  fake.script("StreamMeeting", fake_voice::Script().after_requests(1).send(init).on_end_of_stream().send(result).hold());

  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}, {{"TARVEX_VOICE_GRPC_URL", fake.url()}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json(
      "s1", R"("meeting_config":{"tarvex_voice_token":"tok-e2e","people":[{"name":"Ann Lee","uuid":"p-ann"}]})")));
  ASSERT_TRUE(wait_chunks(p, "s1", 2)) << p.stderr_text();
  auto streaming = [&] {
    for (const auto& u : Events(p).of("meeting_state_update"))
      if (u["status"] == "streaming") return true;
    return false;
  };
  ASSERT_TRUE(p.wait_for(streaming, 30s)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(R"({"meeting_config_update":{"session_id":"s1","speaker_cues":[{"uuid":"p-host","timestamps":[0.5]}]}})"));
  auto has_host_cue = [&](const std::vector<fake_voice::CallRecord>& calls) {
    for (const auto& c : calls)
      for (const auto& r : c.requests)
        if (c.short_method() == "StreamMeeting" && r.as<pb::MeetingRequest>().config_stream().speaker_cues_size() == 1)
          return true;
    return false;
  };
  ASSERT_TRUE(fake.wait_for(has_host_cue, 30s)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  auto completed = [&] {
    for (const auto& u : Events(p).of("meeting_state_update"))
      if (u["status"] == "completed") return true;
    return false;
  };
  ASSERT_TRUE(p.wait_for(completed, 30s)) << p.stderr_text();

  const auto updates = Events(p).of("meeting_state_update");
  EXPECT_EQ(updates.front()["status"], "connecting");
  EXPECT_EQ(updates.back()["status"], "completed");
  auto calls = fake.calls("StreamMeeting");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata_values("token"), std::vector<std::string>{"tok-e2e"});
  const auto& rs = calls[0].requests;
  ASSERT_GE(rs.size(), 4u);
  EXPECT_EQ(rs.front().as<pb::MeetingRequest>().start().session_id(), "s1");
  // The seeded people, no sighting yet: a cue list that is empty.
  EXPECT_TRUE(rs[1].as<pb::MeetingRequest>().has_config_stream());
  EXPECT_EQ(rs[1].as<pb::MeetingRequest>().config_stream().speaker_cues_size(), 0);
  EXPECT_TRUE(rs.back().as<pb::MeetingRequest>().has_end_of_stream());
  std::size_t chunks = 0;
  for (const auto& r : rs) chunks += r.as<pb::MeetingRequest>().has_audio_chunk();
  EXPECT_GE(chunks, 2u);
}
