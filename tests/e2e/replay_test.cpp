// Replay commands through the running binary: checkpoint errors, a good
// folder with its stored analyses, pacing and the session commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/checkpoint_folder.hpp"
#include "support/files.hpp"
#include "tarvex_voice/fake_offline.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

namespace {

constexpr std::uint64_t kChunkNs = 128'000'000;

std::string replay_json(const std::string& id, const std::string& checkpoint, std::uint64_t num_bands = 8,
                        std::optional<std::uint32_t> rate_limit_hz = std::nullopt,
                        std::optional<json> meeting_config = std::nullopt) {
  json r = {{"session_id", id},       {"user_id", "u"},         {"device_id", "d"},
            {"checkpoint", checkpoint}, {"num_bands", num_bands}, {"otel_carrier", json::object()}};
  if (rate_limit_hz) r["rate_limit_hz"] = *rate_limit_hz;
  if (meeting_config) r["meeting_config"] = *meeting_config;
  return json{{"replay", r}}.dump();
}

std::string routed(const std::string& tag, const std::string& id) {
  return json{{tag, {{"session_id", id}, {"user_id", "u"}, {"device_id", "d"}}}}.dump();
}

RecorderOptions recorder_options(const TempDir& cwd) {
  RecorderOptions o;
  o.cwd = cwd.path().string();
  o.unset = {"TARVEX_VOICE_GRPC_URL", "TARVEX_VOICE_API_URL", "TARVEX_RECORDER_SCENE"};
  return o;
}

// Runs one replay to its removal and returns the session's events.
std::vector<SessionEvent> run_replay(RecorderProcess& p, const std::string& id, const std::string& command,
                                     std::chrono::seconds limit = 60s) {
  EXPECT_TRUE(p.send_json(command));
  EXPECT_TRUE(p.wait_for([&] { return session_gone(p, id); }, limit)) << id << "\n" << p.stderr_text();
  return session_events(p, id);
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

std::string analysis_line(const std::string& title, bool ann_speaking) {
  return json{{"title", title},
              {"id", nullptr},
              {"attendees",
               {{{"name", "Ann"}, {"is_speaking", ann_speaking}, {"image", nullptr}},
                {{"name", "Bo"}, {"is_speaking", false}, {"image", nullptr}}}},
              {"image", nullptr}}
      .dump();
}

}  // namespace

TEST(Replay, CheckpointFailuresEndInTheErrorStateWithoutChunks) {
  TempDir dir;
  const auto cp = [&](const std::string& name) { return dir.file(name); };
  // Each folder differs from a good one in one point.
  auto good_metadata = metadata_text("recorded", 42, 4);
  std::filesystem::create_directories(cp("no-audio"));
  write_file_text(cp("no-audio") + "/metadata.json", good_metadata);
  std::filesystem::create_directories(cp("text-audio"));
  write_file_text(cp("text-audio") + "/audio.flac", "not a FLAC stream\n");
  std::filesystem::create_directories(cp("mono"));
  worker_encode(cp("mono") + "/audio.flac", std::vector<std::int32_t>(4096, 7), 1);
  std::filesystem::create_directories(cp("no-metadata"));
  worker_encode(cp("no-metadata") + "/audio.flac", std::vector<std::int32_t>(8192, 7));
  const std::vector<std::pair<std::string, std::string>> bad_metadata = {
      {"negative-bands", R"({"session_id":"s","start_timestamp":1,"num_bands":-1})"},
      {"no-start", R"({"session_id":"s","num_bands":4})"},
      {"repeated-key", R"({"session_id":"s","session_id":"t","start_timestamp":1,"num_bands":4})"},
      {"trailing-text", R"({"session_id":"s","start_timestamp":1,"num_bands":4} and more)"},
  };
  for (const auto& [name, text] : bad_metadata) {
    std::filesystem::create_directories(cp(name));
    worker_encode(cp(name) + "/audio.flac", std::vector<std::int32_t>(8192, 7));
    write_file_text(cp(name) + "/metadata.json", text);
  }
  std::filesystem::create_directories(cp("no-samples"));
  worker_encode(cp("no-samples") + "/audio.flac", {});
  write_file_text(cp("no-samples") + "/metadata.json", good_metadata);

  const std::string syncer_error = "Failed to get initial microphone chunk for synchronization";
  struct Case {
    std::string folder;
    std::vector<json> errors;  // the error states in order
  };
  const std::vector<Case> cases = {
      {cp("missing"), {error_state("checkpoint_folder_missing", "Checkpoint folder does not exist: " + cp("missing"))}},
      {cp("no-audio"),
       {error_state("checkpoint_audio_missing", "audio.flac not found in checkpoint folder: " + cp("no-audio"))}},
      {cp("text-audio"), {error_state("internal", "Invalid FLAC file format: " + cp("text-audio") + "/audio.flac")}},
      {cp("mono"), {error_state("internal", "Invalid FLAC file: expected 2 channels (stereo), found 1 channels")}},
      {cp("no-metadata"),
       {error_state("internal", "Failed to read metadata file: " + cp("no-metadata") + "/metadata.json")}},
      {cp("negative-bands"), {error_state("internal", "Failed to deserialize checkpoint metadata")}},
      {cp("no-start"), {error_state("internal", "Failed to deserialize checkpoint metadata")}},
      {cp("repeated-key"), {error_state("internal", "Failed to deserialize checkpoint metadata")}},
      {cp("trailing-text"), {error_state("internal", "Failed to deserialize checkpoint metadata")}},
      {cp("no-samples"),
       {error_state("internal", "Failed to create audio syncer: " + syncer_error), error_state("internal", syncer_error)}},
  };

  TempDir cwd;
  RecorderProcess p(recorder_options(cwd));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string id = "err" + std::to_string(n++);
    auto events = run_replay(p, id, replay_json(id, c.folder));
    std::vector<json> expected = {"recording"};
    expected.insert(expected.end(), c.errors.begin(), c.errors.end());
    expected.push_back("gone");
    EXPECT_EQ(state_history(events, id), expected);
    EXPECT_TRUE(of_kind(events, "sync_chunk").empty());
    EXPECT_TRUE(of_kind(events, "runtime_info").empty());
  }
  EXPECT_EQ(lines_with(p.settled_stderr_lines(), "Failed to run replay session: "), cases.size());
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

TEST(Replay, AGoodFolderBecomesChunksThenItsAnalysesThenIdle) {
  TempDir dir;
  const std::string good = dir.file("good");
  write_checkpoint_folder(good, 2.0, {analysis_line("first", true), "{not json", analysis_line("third", false)});
  const std::string plain = dir.file("plain");
  write_checkpoint_folder(plain, 1.0);
  const std::string cd = dir.file("cd");
  std::filesystem::create_directories(cd);
  write_file_text(cd + "/metadata.json", metadata_text("recorded", 42, 4));
  flac_tool_encode(cd + "/audio.flac", speech_frames(1.0, 44100), 2, 44100, 16);

  TempDir cwd;
  RecorderProcess p(recorder_options(cwd));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));

  auto events = run_replay(p, "good", replay_json("good", good, 8));
  EXPECT_EQ(state_history(events, "good"), (std::vector<json>{"recording", "idle", "gone"}));
  const auto chunks = of_kind(events, "sync_chunk");
  const std::size_t n = chunks.size();
  ASSERT_GE(n, 10u) << "2 s of audio";
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const json& c = chunks[i];
    EXPECT_EQ(c["sequence_id"], i);
    EXPECT_EQ(c["elapsed"], (i + 1) * kChunkNs);
    EXPECT_EQ(c["duration"], (i + 1) * kChunkNs);
    EXPECT_EQ(c["timestamp"].get<std::uint64_t>() - chunks[0]["timestamp"].get<std::uint64_t>(), i * kChunkNs);
    EXPECT_EQ(c["mic_spectrum"].size(), 8u) << "the command's band count, not the metadata's";
    EXPECT_EQ(c["sys_spectrum"].size(), 8u);
  }
  const auto infos = of_kind(events, "runtime_info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]["meeting_analysis"], json::parse(analysis_line("first", true)));
  EXPECT_EQ(infos[1]["meeting_analysis"], json::parse(analysis_line("third", false)));
  for (const auto& info : infos) {
    EXPECT_EQ(info["timestamp"], 0);
    EXPECT_EQ(info["elapsed"], n * kChunkNs);
    EXPECT_EQ(info["duration"], n * kChunkNs);
  }
  // Chunks, then the analyses, then "idle".
  // Periodic snapshots repeat the last state; only changes count.
  std::vector<std::string> order;
  std::string last_state;
  for (const auto& e : events) {
    std::string k = e.kind;
    if (e.kind == "state") {
      const json& sessions = e.event["state"]["sessions"];
      k = sessions.contains("good") ? sessions["good"]["recorder_state"].dump() : "";
      if (k.empty() || k == last_state) continue;
      last_state = k;
    }
    if (order.empty() || order.back() != k) order.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"\"recording\"", "sync_chunk", "runtime_info", "\"idle\""}));
  const auto lines = p.settled_stderr_lines();
  EXPECT_EQ(lines_with(lines, "WARN"), 1u) << p.stderr_text();
  EXPECT_EQ(lines_with(lines, "Failed to parse meeting analysis JSON: "), 1u);
  EXPECT_EQ(lines_with(lines, "Replaying 3 meeting analysis events"), 1u);
  EXPECT_EQ(lines_with(lines, "Loaded checkpoint for session recorded (timestamp: 42)"), 1u);
  EXPECT_EQ(lines_with(lines, "Replay session ended, final sequence_id: " + std::to_string(n)), 1u);
  // The end of the audio is logged before the stored analyses are told of.
  auto first_line = [&](const std::string& needle) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_LT(first_line("Replay session ended"), first_line("Replaying 3 meeting analysis events"));
  EXPECT_LT(first_line("Replaying 3 meeting analysis events"), first_line("Failed to parse meeting analysis JSON"));

  const auto before = p.settled_stderr_lines().size();
  events = run_replay(p, "plain", replay_json("plain", plain, 4));
  EXPECT_EQ(state_history(events, "plain"), (std::vector<json>{"recording", "idle", "gone"}));
  EXPECT_FALSE(of_kind(events, "sync_chunk").empty());
  EXPECT_TRUE(of_kind(events, "runtime_info").empty());
  auto plain_lines = p.settled_stderr_lines();
  plain_lines.erase(plain_lines.begin(), plain_lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(lines_with(plain_lines, "WARN"), 0u) << "no analysis file is no warning";

  // Meeting settings without a service address: no upload, the replay runs.
  events = run_replay(p, "offline", replay_json("offline", plain, 4, std::nullopt,
                                                json{{"people", {{{"name", "Ann"}, {"uuid", "u-ann"}}}}}));
  EXPECT_EQ(state_history(events, "offline"), (std::vector<json>{"recording", "idle", "gone"}));
  EXPECT_FALSE(of_kind(events, "sync_chunk").empty());
  EXPECT_EQ(lines_with(p.settled_stderr_lines(), "WARN"), 2u) << "the analysis line of the first replay, and this one";
  EXPECT_EQ(lines_with(p.settled_stderr_lines(), "Meeting gRPC disabled due to invalid meeting_config"), 1u);

  events = run_replay(p, "cd", replay_json("cd", cd, 4));
  EXPECT_EQ(state_history(events, "cd"), (std::vector<json>{"recording", "idle", "gone"}));
  EXPECT_GE(of_kind(events, "sync_chunk").size(), 5u) << "44.1 kHz is converted and replayed";
  EXPECT_EQ(lines_with(p.settled_stderr_lines(), "FLAC file has unexpected sample rate: 44100 Hz (expected 16000 Hz)"), 1u);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
  for (const auto& e : p.events()) EXPECT_EQ(e.find("meeting_state_update"), std::string::npos) << e;
}

TEST(Replay, RateLimitPacesTheChunks) {
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 1.5);
  TempDir cwd;
  RecorderProcess p(recorder_options(cwd));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  auto events = run_replay(p, "paced", replay_json("paced", cp, 8, 10));
  // The first state event's own timestamp is the recorder's monotonic clock
  // when it was published, the clock steady_clock reads here too: each chunk
  // was sent at least k intervals after the limiter was built, which came
  // after that event, and arrived later still.
  std::optional<std::uint64_t> first_state_ns;
  std::vector<std::uint64_t> chunk_ns;
  for (const auto& e : events) {
    if (!first_state_ns && e.kind == "state" && e.event["state"]["sessions"].contains("paced"))
      first_state_ns = e.event["state"]["timestamp"].get<std::uint64_t>();
    if (e.kind == "sync_chunk")
      chunk_ns.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(e.arrived.time_since_epoch()).count()));
  }
  ASSERT_TRUE(first_state_ns);
  ASSERT_GE(chunk_ns.size(), 8u);
  for (std::size_t k = 1; k <= chunk_ns.size(); ++k) {
    EXPECT_GE(chunk_ns[k - 1], *first_state_ns + k * 100'000'000) << "chunk " << k;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

TEST(Replay, PauseAndResumeAreIgnoredAndStopEndsWithTheAnalyses) {
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 8.0, {analysis_line("stored", true)});
  TempDir cwd;
  RecorderProcess p(recorder_options(cwd));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(replay_json("r", cp, 8, 10)));
  auto chunks_seen = [&] { return of_kind(session_events(p, "r"), "sync_chunk").size(); };
  ASSERT_TRUE(p.wait_for([&] { return chunks_seen() >= 2; }, 30s)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(routed("pause", "r")));
  ASSERT_TRUE(p.wait_stderr("Ignoring Pause command for replay session"));
  ASSERT_TRUE(p.send_json(routed("resume", "r")));
  ASSERT_TRUE(p.wait_stderr("Ignoring Resume command for replay session"));
  const std::size_t before_stop = chunks_seen();
  ASSERT_TRUE(p.send_json(routed("stop", "r")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "r"); }, 30s)) << p.stderr_text();

  auto events = session_events(p, "r");
  EXPECT_EQ(state_history(events, "r"), (std::vector<json>{"recording", "idle", "gone"}));
  const auto chunks = of_kind(events, "sync_chunk");
  EXPECT_GE(chunks.size(), before_stop);
  EXPECT_LT(chunks.size(), 55u) << "stopped before the end of 8 s of audio";
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i]["sequence_id"], i);
  const auto infos = of_kind(events, "runtime_info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["elapsed"], chunks.size() * kChunkNs);
  const auto lines = p.settled_stderr_lines();
  EXPECT_EQ(lines_with(lines, "Ignoring Pause command for replay session"), 1u);
  EXPECT_EQ(lines_with(lines, "Ignoring Resume command for replay session"), 1u);
  EXPECT_EQ(lines_with(lines, "Stopping replay session: r"), 1u);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}

// The offline upload through the binary: the replayed audio, the host's cues
// and the stored speakers reach SubmitOfflineMeeting before its end, and the
// job is polled until the host sees "completed".
TEST(Replay, UploadsTheMeetingAndPollsItsJobToTheEnd) {
  using namespace tarvex::fake_voice;
  FakeVoice fake;
  fake.script("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "job-r"));
  auto done = job_response(3, std::nullopt, true);
  done.mutable_state()->set_audio_time(2.0);
  script_job_answers(fake, {job_response(2, 0.5), done});

  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 2.0, {analysis_line("first", true), analysis_line("second", false)});
  TempDir cwd;
  RecorderOptions o = recorder_options(cwd);
  o.env = {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "20"}};
  RecorderProcess p(o);
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  const json config = {{"tarvex_voice_token", "tok-r"}, {"people", {{{"name", "Ann"}, {"uuid", "u-ann"}}}}};
  ASSERT_TRUE(p.send_json(replay_json("up", cp, 8, 10, config)));
  ASSERT_TRUE(p.wait_for([&] { return of_kind(session_events(p, "up"), "sync_chunk").size() >= 2; }, 30s))
      << p.stderr_text();
  ASSERT_TRUE(p.send_json(
      R"({"meeting_config_update":{"session_id":"up","speaker_cues":[{"uuid":"p-host","timestamps":[0.5]}]}})"));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "up"); }, 60s)) << p.stderr_text();
  auto completed = [&] {
    for (const auto& u : of_kind(session_events(p, "up"), "meeting_state_update"))
      if (u["status"] == "completed" || u["status"] == "error") return true;
    return false;
  };
  ASSERT_TRUE(p.wait_for(completed, 30s)) << p.stderr_text();

  const auto events = session_events(p, "up");
  const std::size_t n = of_kind(events, "sync_chunk").size();
  ASSERT_GE(n, 10u);
  const auto updates = of_kind(events, "meeting_state_update");
  EXPECT_EQ(updates.front()["status"], "connecting");
  EXPECT_EQ(updates[1]["upload_progress"], 0);
  EXPECT_EQ(updates.back()["status"], "completed") << updates.back();
  EXPECT_EQ(updates.back()["offline_job_status"], "succeeded");
  EXPECT_EQ(updates.back()["state"]["audio_time"], 2.0);

  const auto submits = fake.calls("SubmitOfflineMeeting");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].metadata_values("token"), std::vector<std::string>{"tok-r"});
  const auto rs = meeting_requests(submits[0]);
  const std::string kinds = request_kinds(rs);
  // The start, the audio with the host's cues among it, the stored speaker,
  // then the end.
  EXPECT_EQ(kinds.front(), 'S');
  EXPECT_EQ(kinds.substr(kinds.size() - 2), "CE") << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'A'), static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'C'), 2) << kinds;
  EXPECT_EQ(rs[0].start().session_id(), "up");
  std::uint64_t next_id = 0;
  for (const auto& r : rs) {
    if (!r.has_audio_chunk()) continue;
    EXPECT_EQ(r.audio_chunk().sequence_id(), next_id++);
    EXPECT_EQ(r.audio_chunk().mic_audio().size(), 4096u);
    EXPECT_EQ(r.audio_chunk().sys_audio().size(), 4096u);
  }
  const auto host = std::find_if(rs.begin(), rs.end(), [](const auto& r) { return r.has_config_stream(); });
  ASSERT_NE(host, rs.end());
  ASSERT_EQ(host->config_stream().speaker_cues_size(), 1);
  EXPECT_EQ(host->config_stream().speaker_cues(0).uuid(), "p-host");
  const auto& stored = rs[rs.size() - 2].config_stream();
  ASSERT_EQ(stored.speaker_cues_size(), 1);
  EXPECT_EQ(stored.speaker_cues(0).uuid(), "u-ann");
  ASSERT_EQ(stored.speaker_cues(0).timestamps_size(), 1);
  EXPECT_DOUBLE_EQ(stored.speaker_cues(0).timestamps(0), static_cast<double>(n) * 0.128);

  const auto polls = job_polls(fake);
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.job_id, "job-r");
    EXPECT_EQ(poll.tokens, std::vector<std::string>{"tok-r"});
  }
  EXPECT_EQ(of_kind(events, "runtime_info").size(), 2u);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20s), 0);
}
