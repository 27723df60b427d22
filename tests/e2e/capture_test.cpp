// Recording sessions whose capture cannot start at once, through the binary:
// a capture that keeps ending before its first chunk, a session waiting for
// another session's system recorder, and the alignment of its two tracks once
// it has waited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "rpc/record_session.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr const char* kTone = R"({"kind": "tone", "frequency": 440, "amplitude": 0.5})";

struct Machine {
  std::string mic_source = kTone;
  std::string sys_source = "\"silence\"";
  double mic_rate_error = 0;
  std::string mic_faults = "[]";
};

// A microphone and an output device at 48 kHz, in real time.
RecorderOptions options(const testkit::TempDir& dir, const Machine& m) {
  const std::string scene_path = dir.file("scene.json");
  std::ofstream(scene_path) << fmt::format(R"({{"version": 1, "audio": {{"devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "rate_error": {}, "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}, "faults": {}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}}}})",
                                           m.mic_rate_error, m.mic_source, m.mic_faults, m.sys_source);
  RecorderOptions o;
  o.env["TARVEX_RECORDER_SCENE"] = scene_path;
  o.cwd = dir.path().string();
  return o;
}

std::string ids(const std::string& id) { return R"("session_id":")" + id + R"(","user_id":"u","device_id":"d")"; }
std::string command(const std::string& tag, const std::string& id) { return "{\"" + tag + "\":{" + ids(id) + "}}"; }
std::string start_json(const std::string& id, const std::string& extra = "") {
  return "{\"start\":{" + ids(id) + R"(,"num_bands":8,"otel_carrier":{})" + (extra.empty() ? "" : "," + extra) + "}}";
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::vector<Json> chunks_of(RecorderProcess& p, const std::string& id) {
  return of_kind(session_events(p, id), "sync_chunk");
}

bool wait_chunks(RecorderProcess& p, const std::string& id, std::size_t n) {
  return p.wait_for([&] { return chunks_of(p, id).size() >= n; }, 30s);
}

// When the session's state first was `state`, as the harness read it.
std::optional<std::chrono::steady_clock::time_point> first_state_at(RecorderProcess& p, const std::string& id,
                                                                    const Json& state) {
  for (const auto& e : session_events(p, id))
    if (e.kind == "state" && e.event["state"]["sessions"].contains(id) &&
        e.event["state"]["sessions"][id]["recorder_state"] == state)
      return e.arrived;
  return std::nullopt;
}

// The recorder's host clock: chunk timestamps are readings of it.
std::uint64_t host_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::size_t loudest(const std::vector<float>& x) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
  return at;
}

}  // namespace

// A microphone whose clock runs 2 % fast fails every chunk's timing check, so
// each capture ends before its first chunk. The session rebuilds it up to the
// limit, then ends in the error state instead of "recording" for ever.
TEST(CaptureWithoutChunks, EndsInTheErrorStateAfterTheRebuildLimit) {
  testkit::TempDir dir;
  Machine m;
  m.mic_rate_error = 0.02;
  RecorderProcess p(options(dir, m));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1", R"("checkpoint":")" + dir.file("ckpt") + "\"")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s1"); }, 60s)) << p.stderr_text();

  const auto events = session_events(p, "s1");
  const std::string why =
      "Failed to capture audio: no chunk after 10 capture rebuilds in a row (last: Audio chunk timestamp "
      "inconsistency detected)";
  EXPECT_EQ(state_history(events, "s1"), (std::vector<Json>{"recording", error_state("internal", why), "gone"}));
  EXPECT_TRUE(of_kind(events, "sync_chunk").empty());
  const std::string err = p.stderr_text();
  EXPECT_EQ(count_of(err, "AudioTrackSyncer stream EOF, retry..."), std::size_t{CAPTURE_REBUILD_MAX_ATTEMPTS});
  EXPECT_EQ(count_of(err, "Successfully initialized AudioTrackSyncer"), std::size_t{CAPTURE_REBUILD_MAX_ATTEMPTS + 1});
  EXPECT_THAT(err, HasSubstr("Failed to run recording session: " + why));
  // The worker's file is finished, empty.
  const auto flac = testkit::read_sound_file(dir.file("ckpt/audio.flac"));
  EXPECT_EQ(flac.frames, 0);
}

// Commands reach a session whose capture is not running yet: while it waits
// for another session's system recorder, and between the attempts of a
// capture build that keeps failing.
TEST(CaptureNotStarted, ASessionWaitingForTheSystemRecorderAnswersPauseAndStop) {
  testkit::TempDir dir;
  RecorderProcess p(options(dir, {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1")));
  ASSERT_TRUE(wait_chunks(p, "s1", 2)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(start_json("s2")));
  ASSERT_TRUE(p.wait_stderr("Waiting for the system recorder another session holds")) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("pause", "s2")));
  ASSERT_TRUE(p.wait_for([&] { return first_state_at(p, "s2", "paused").has_value(); }, 10s)) << p.stderr_text();
  const auto stop_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.send_json(command("stop", "s2")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s2"); }, 30s)) << p.stderr_text();
  const auto idle_at = first_state_at(p, "s2", "idle");
  ASSERT_TRUE(idle_at);
  EXPECT_LT(*idle_at - stop_sent, 1s);

  // The first session records on, untouched.
  ASSERT_TRUE(wait_chunks(p, "s1", chunks_of(p, "s1").size() + 2));
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s1"); }, 30s)) << p.stderr_text();

  const auto s2 = session_events(p, "s2");
  EXPECT_EQ(state_history(s2, "s2"), (std::vector<Json>{"recording", "paused", "idle", "gone"}));
  EXPECT_TRUE(of_kind(s2, "sync_chunk").empty());
  EXPECT_EQ(state_history(session_events(p, "s1"), "s1"), (std::vector<Json>{"recording", "idle", "gone"}));
  // The waiting session never opened the microphone.
  EXPECT_EQ(count_of(p.stderr_text(), "Initializing microphone recorder..."), 1u);
  // Log records are written behind the events.
  EXPECT_TRUE(p.wait_stderr("Stopping recording session: s2", 10s)) << p.stderr_text();
}

TEST(CaptureNotStarted, AStopDuringAFailingCaptureBuildEndsItAfterTheCurrentAttempt) {
  testkit::TempDir dir;
  Machine m;
  m.mic_faults = R"([{"kind": "stall", "after_buffers": 0}])";
  RecorderProcess p(options(dir, m));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json("s1")));
  ASSERT_TRUE(p.wait_stderr("Failed to initialize AudioTrackSyncer attempt=0")) << p.stderr_text();
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s1"); }, 30s)) << p.stderr_text();

  EXPECT_EQ(state_history(session_events(p, "s1"), "s1"), (std::vector<Json>{"recording", "idle", "gone"}));
  // The attempt under way when the Stop came is the last one.
  const std::string err = p.stderr_text();
  EXPECT_LE(count_of(err, "Failed to initialize AudioTrackSyncer attempt="), 2u) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Failed to create audio syncer")));
}

// One click on the machine's clock, heard by the microphone and played by the
// processes at the same moment. The second session waits for the first
// one's system recorder; its checkpoint still holds the click at the same
// place on both tracks.
TEST(CaptureAfterAWait, TheSecondSessionsTracksHoldOneMomentTogether) {
  testkit::TempDir dir;
  // A WAV with a click `at` seconds after the scene became active. Streams
  // read it when they are built: the first session's hear silence, the
  // second session's the click.
  auto write_click = [&](double at) {
    std::vector<float> x(static_cast<std::size_t>(48000 * (at + 2)), 0.0f);
    if (at > 0)
      for (std::size_t i = 0; i < 240; ++i) x[static_cast<std::size_t>(48000 * at) + i] = (i / 24) % 2 ? -0.9f : 0.9f;
    testkit::write_wav(dir.file("next.wav"), x, 48000);
    std::filesystem::rename(dir.file("next.wav"), dir.file("click.wav"));
  };
  write_click(0);
  Machine m;
  m.mic_source = m.sys_source = R"({"kind": "wav", "path": "click.wav", "clock": "scene"})";

  const std::uint64_t spawned = host_now_ns();
  RecorderProcess p(options(dir, m));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const std::uint64_t ready = host_now_ns();
  ASSERT_TRUE(p.send_json(start_json("s1")));
  ASSERT_TRUE(wait_chunks(p, "s1", 2)) << p.stderr_text();
  // The scene became active between `spawned` and `ready`: the click comes
  // 4.5 s from now at the earliest, 3 s after the first session's stop.
  const std::uint64_t click_after_spawn = host_now_ns() - spawned + 4'500'000'000;
  write_click(static_cast<double>(click_after_spawn) / 1e9);
  ASSERT_TRUE(p.send_json(start_json("s2", R"("checkpoint":")" + dir.file("ckpt") + "\"")));
  ASSERT_TRUE(p.wait_stderr("Waiting for the system recorder another session holds")) << p.stderr_text();
  // Long enough that a backlog from the wait would put the tracks chunks apart.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(p.send_json(command("stop", "s1")));
  ASSERT_TRUE(wait_chunks(p, "s2", 1)) << p.stderr_text();
  ASSERT_LT(chunks_of(p, "s2").front()["timestamp"].get<std::uint64_t>(), spawned + click_after_spawn)
      << "the second session started recording after the click";
  ASSERT_TRUE(p.wait_for(
      [&] { return chunks_of(p, "s2").back()["timestamp"].get<std::uint64_t>() > ready + click_after_spawn + 500'000'000; },
      30s));
  ASSERT_TRUE(p.send_json(command("stop", "s2")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "s2"); }, 30s)) << p.stderr_text();

  const auto flac = testkit::read_sound_file(dir.file("ckpt/audio.flac"));
  const auto mic = flac.channel(0), sys = flac.channel(1);
  ASSERT_FALSE(mic.empty());
  const std::size_t mic_at = loudest(mic), sys_at = loudest(sys);
  EXPECT_GT(std::fabs(mic[mic_at]), 0.5f);
  EXPECT_GT(std::fabs(sys[sys_at]), 0.5f);
  EXPECT_LT(std::max(mic_at, sys_at) - std::min(mic_at, sys_at), 2048u)
      << "microphone click at sample " << mic_at << ", system click at " << sys_at;
}
