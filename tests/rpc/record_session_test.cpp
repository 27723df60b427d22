// The recording session in process, on scenes: what the meeting worker and
// the analysis threads receive, the flags it publishes, and the faults it
// refuses or survives.
#include "rpc/record_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clock.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "platform/scene.hpp"
#include "rpc/sessions.hpp"
#include "runtime.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/sound_files.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::LogCapture;

namespace {

constexpr const char* kTone = R"({"kind": "tone", "frequency": 440, "amplitude": 0.5})";

// A microphone (73) and an output device (80), both 48 kHz, and what the
// processes play.
// `sys_extra` adds members to the system output (each `, "key": value`).
std::string scene(const std::string& mic_source = kTone, const std::string& sys_source = "\"silence\"",
                  const std::string& permissions = "{}", const std::string& sys_extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": 4}}, "devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480{}}}}},
      "permissions": {}}})",
                     mic_source, sys_source, sys_extra, permissions);
}

// Speech at 48 kHz as a looping WAV source, written into `dir`.
std::string speech_source(const testkit::TempDir& dir) { return testkit::speech_wav_source(dir.file("speech.wav"), 8); }

Start start_command(const std::string& id) {
  Start s;
  s.session_id = id;
  s.user_id = "user-1";
  s.device_id = "device-1";
  s.num_bands = 8;
  return s;
}

// One session on a thread of its own, with its event channel.
class RunningSession {
 public:
  explicit RunningSession(Start start) {
    auto [events_tx, events_rx] = channel<std::string>();
    events_ = std::move(events_rx);
    auto [commands_tx, commands_rx] = channel<SessionCommand>();
    commands_ = std::move(commands_tx);
    SharedState state(events_tx);
    auto t = spawn_thread("", [start = std::move(start), events_tx, state, rx = std::move(commands_rx)]() mutable {
      return recording_session_run(std::move(start), std::move(events_tx), std::move(state), std::move(rx));
    });
    if (!t) throw std::runtime_error(t.error());
    thread_ = std::move(*t);
  }
  ~RunningSession() {
    if (thread_.joinable()) (void)finish();
  }

  void send(SessionCommand c) { (void)commands_.send(std::move(c)); }

  // The events so far, parsed, in order.
  const std::vector<Json>& events() {
    for (;;) {
      auto [status, text] = events_.try_recv();
      if (status != RecvStatus::Value) break;
      events_seen_.push_back(Json::parse(*text));
    }
    return events_seen_;
  }
  std::vector<Json> of_kind(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.contains(kind)) out.push_back(e[kind]);
    return out;
  }
  bool wait_chunks(std::size_t n, std::chrono::milliseconds limit = 30s) {
    return testkit::eventually([&] { return of_kind("sync_chunk").size() >= n; }, limit);
  }

  // Stops the session (when it still runs) and waits for its result. Without
  // `stop` the session must end by itself: the sender stays open until then.
  Result<> finish(bool stop = true) {
    if (stop) {
      send(SessionCommand::stop());
      commands_.reset();
    }
    auto r = thread_.join();
    commands_.reset();
    if (!r) return fail("session thread aborted: " + r.error());
    events();
    return *r;
  }

 private:
  EventReceiver events_;
  Sender<SessionCommand> commands_;
  JoinHandle<Result<>> thread_;
  std::vector<Json> events_seen_;
};

// The session's recorder_state values in the state events, in order.
std::vector<Json> states_of(RunningSession& s, const std::string& id) {
  std::vector<Json> out;
  for (const auto& st : s.of_kind("state"))
    if (st["sessions"].contains(id)) out.push_back(st["sessions"][id]);
  return out;
}

// Every output stream built in this scene has been dropped again, so the
// detached white-noise threads are done before the next scene.
bool all_output_streams_dropped() {
  std::set<std::uint64_t> open;
  for (const auto& s : platform::journal_snapshot().streams) {
    if (s.input) continue;
    if (s.event == platform::StreamRecord::Event::Built) open.insert(s.stream_id);
    if (s.event == platform::StreamRecord::Event::Dropped) open.erase(s.stream_id);
  }
  return open.empty();
}

// What a meeting worker task saw.
struct WorkerLog {
  std::mutex mu;
  std::vector<MeetingWorkerSettings> settings;
  std::vector<MeetingWorkerMessage> messages;
  bool ended = false;
};

void record_worker_into(std::shared_ptr<WorkerLog> log) {
  set_meeting_grpc_worker_task([log](MeetingWorkerSettings settings, EventSender, Receiver<MeetingWorkerMessage> messages,
                                     Sender<WorkerDone>) -> asio::awaitable<void> {
    {
      std::lock_guard lk(log->mu);
      log->settings.push_back(settings);
    }
    auto input = start_worker_bridge(std::move(messages), settings.offline);
    if (!input) co_return;
    while (auto m = co_await input->async_recv(asio::use_awaitable)) {
      std::lock_guard lk(log->mu);
      log->messages.push_back(std::move(*m));
    }
    std::lock_guard lk(log->mu);
    log->ended = true;
  });
}

class RecordSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_app_runtime().has_value());
    ::setenv("TARVEX_RECORDER_TCC_PATH", TARVEX_TCC_LIBRARY, 1);
  }
  void TearDown() override {
    set_meeting_grpc_worker_task({});
    set_meeting_analyze_for_testing({});
    set_current_meeting_app(std::nullopt);
    EXPECT_TRUE(testkit::eventually(all_output_streams_dropped, 15s, 5ms));
    for (const char* k : {"TARVEX_VOICE_GRPC_URL", "TARVEX_VOICE_API_URL", "TARVEX_VOICE_TOKEN"}) ::unsetenv(k);
  }
};

}  // namespace

TEST_F(RecordSessionTest, MeetingWorkerGetsItsSettingsEveryChunkTheUpdateAndEndOfStreamLast) {
  platform::use_scene_for_testing(scene());
  ::setenv("TARVEX_VOICE_GRPC_URL", " voice.example:50051/ ", 1);
  ::setenv("TARVEX_VOICE_TOKEN", "ready-token", 1);
  auto log = std::make_shared<WorkerLog>();
  record_worker_into(log);

  Start start = start_command("m1");
  MeetingConfig config;
  config.user_people_id = "p-1";
  config.people = std::vector<TranscriptPerson>{{"Ann", "u-ann", true, std::nullopt, std::nullopt}};
  config.languages = std::vector<std::string>{"en", "de"};
  config.hot_words = std::vector<std::string>{"tarvex"};
  start.meeting_config = config;
  start.otel_carrier = {{"traceparent", "00-abc-def-01"}};
  RunningSession session(start);
  ASSERT_TRUE(session.wait_chunks(3));
  MeetingConfigUpdate update;
  update.session_id = "m1";
  update.people = std::vector<TranscriptPerson>{{"Bo", "u-bo", std::nullopt, true, "system"}};
  update.speaker_cues = std::vector<TranscriptSpeakerCue>{{"u-bo", {1.5, 2.5}}};
  session.send(SessionCommand::meeting_config_update(update));
  const std::size_t chunks_before_update = session.of_kind("sync_chunk").size();
  ASSERT_TRUE(session.wait_chunks(chunks_before_update + 3));
  ASSERT_TRUE(session.finish().has_value());
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(log->mu);
    return log->ended;
  }));

  std::lock_guard lk(log->mu);
  ASSERT_EQ(log->settings.size(), 1u);
  const MeetingWorkerSettings& s = log->settings[0];
  EXPECT_FALSE(s.expected_chunks);
  EXPECT_EQ(s.grpc_url, "http://voice.example:50051");
  EXPECT_EQ(s.token, "ready-token");
  EXPECT_EQ(s.session_id, "m1");
  EXPECT_EQ(s.user_id, "user-1");
  EXPECT_EQ(s.user_people_id, config.user_people_id);
  EXPECT_EQ(s.people, config.people);
  EXPECT_EQ(s.languages, config.languages);
  EXPECT_EQ(s.hot_words, config.hot_words);
  EXPECT_EQ(s.otel_carrier, start.otel_carrier);
  EXPECT_FALSE(s.offline);

  // Audio 0..N-1 matching the sync_chunk events, the update where it came,
  // end of stream last.
  const auto chunks = session.of_kind("sync_chunk");
  ASSERT_FALSE(log->messages.empty());
  EXPECT_TRUE(std::holds_alternative<MeetingWorkerEndOfStream>(log->messages.back()));
  std::uint64_t next = 0;
  std::size_t updates = 0;
  for (std::size_t i = 0; i + 1 < log->messages.size(); ++i) {
    const auto& m = log->messages[i];
    if (const auto* a = std::get_if<MeetingWorkerAudio>(&m)) {
      EXPECT_EQ(a->sequence_id, next++);
      EXPECT_EQ(a->mic_pcm.size(), 4096u);
      EXPECT_EQ(a->system_pcm.size(), 4096u);
    } else if (const auto* u = std::get_if<MeetingWorkerConfigUpdate>(&m)) {
      ++updates;
      EXPECT_EQ(u->people, update.people);
      EXPECT_EQ(u->speaker_cues, update.speaker_cues);
      EXPECT_GE(next, chunks_before_update);
    } else {
      ADD_FAILURE() << "unexpected message " << m.index() << " at " << i;
    }
  }
  EXPECT_EQ(updates, 1u);
  EXPECT_EQ(next, chunks.size());
  // The microphone plays a tone: its PCM is not silent.
  const auto& first = std::get<MeetingWorkerAudio>(log->messages[0]);
  EXPECT_NE(std::count(first.mic_pcm.begin(), first.mic_pcm.end(), 0), static_cast<long>(first.mic_pcm.size()));
}

TEST_F(RecordSessionTest, AnalysisTellsTheWorkerWhoSpeaksAndKeepsImagesOffDisk) {
  testkit::TempDir dir;
  platform::use_scene_for_testing(scene(kTone, speech_source(dir)));
  ::setenv("TARVEX_VOICE_GRPC_URL", "voice.example:1", 1);
  ::setenv("TARVEX_VOICE_TOKEN", "t", 1);
  auto log = std::make_shared<WorkerLog>();
  record_worker_into(log);
  set_meeting_analyze_for_testing([]() -> Result<TimedMeetingAnalysis> {
    MeetingAnalysis a;
    a.title = "Weekly";
    a.image = "data:image/jpeg;base64,AAAA";
    a.attendees = {{"Ann", true, "data:image/jpeg;base64,QQ=="}, {"Bo", false, std::nullopt}, {"Cy", true, std::nullopt}};
    return TimedMeetingAnalysis{a, monotonic_now_ns()};
  });

  Start start = start_command("a1");
  start.meeting_config = MeetingConfig{};
  start.enable_meeting_analysis = true;
  start.checkpoint = dir.file("ckpt");
  RunningSession session(start);
  ASSERT_TRUE(testkit::eventually([&] { return session.of_kind("runtime_info").size() >= 2; }, 60s));
  ASSERT_TRUE(session.finish().has_value());

  const auto infos = session.of_kind("runtime_info");
  std::vector<MeetingWorkerSpeakingAttendees> speaking;
  {
    std::lock_guard lk(log->mu);
    for (const auto& m : log->messages)
      if (const auto* s = std::get_if<MeetingWorkerSpeakingAttendees>(&m)) speaking.push_back(*s);
  }
  ASSERT_GE(speaking.size(), 2u);
  for (const auto& s : speaking) EXPECT_EQ(s.names, (std::vector<std::string>{"Ann", "Cy"}));
  // Each message is sent before its event: the first events pair with the first messages.
  for (std::size_t i = 0; i < std::min(infos.size(), speaking.size()); ++i) {
    EXPECT_EQ(speaking[i].time, infos[i]["duration"].get<std::uint64_t>() / 1e9);
    EXPECT_EQ(infos[i]["meeting_analysis"]["image"], "data:image/jpeg;base64,AAAA");
    EXPECT_EQ(infos[i]["meeting_analysis"]["attendees"][0]["image"], "data:image/jpeg;base64,QQ==");
  }
  auto lines = testkit::read_bytes(dir.file("ckpt/meeting_analysis.json"));
  const std::string text(lines.begin(), lines.end());
  ASSERT_FALSE(text.empty());
  std::size_t n = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++n)
    EXPECT_EQ(text.substr(at, nl - at),
              R"({"title":"Weekly","id":null,"attendees":[{"name":"Ann","is_speaking":true,"image":null},)"
              R"({"name":"Bo","is_speaking":false,"image":null},{"name":"Cy","is_speaking":true,"image":null}],"image":null})");
  EXPECT_GE(n, infos.size());
}

TEST_F(RecordSessionTest, AnalysisMovesTheTriggerForwardByTheTimeUntilItStartedAndNeverBack) {
  struct Case {
    const char* name;
    std::int64_t start_after_trigger_ns;
    std::uint64_t duration, elapsed;
    double time;
  };
  // Trigger: duration 12.8 s, elapsed 13 s, chunk stamped at 1000 s.
  const Case cases[] = {
      {"40 ms later", 40'000'000, 12'840'000'000, 13'040'000'000, 12.84},
      {"at the trigger", 0, 12'800'000'000, 13'000'000'000, 12.8},
      {"stamped after the analysis began", -40'000'000, 12'800'000'000, 13'000'000'000, 12.8},
  };
  constexpr std::uint64_t kTrigger = 1'000'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_meeting_analyze_for_testing([&]() -> Result<TimedMeetingAnalysis> {
      return TimedMeetingAnalysis{{std::nullopt, std::nullopt, {{"Ann", true, std::nullopt}}, std::nullopt},
                                  static_cast<std::uint64_t>(static_cast<std::int64_t>(kTrigger) + c.start_after_trigger_ns)};
    });
    auto [events_tx, events_rx] = channel<std::string>();
    auto [worker_tx, worker_rx] = channel<MeetingWorkerMessage>();
    MeetingAnalysisInputs in;
    in.events = events_tx;
    in.meeting_worker = worker_tx;
    in.session_id = "t";
    in.running = std::make_shared<std::atomic<bool>>(true);
    in.trigger_timestamp = kTrigger;
    in.trigger_duration = 12'800'000'000;
    in.trigger_elapsed = 13'000'000'000;
    auto running = in.running;
    meeting_analysis_thread_run(std::move(in));
    EXPECT_FALSE(running->load());
    auto info = Json::parse(*events_rx.try_recv().second)["runtime_info"];
    EXPECT_EQ(info["duration"], c.duration);
    EXPECT_EQ(info["elapsed"], c.elapsed);
    EXPECT_EQ(info["timestamp"], static_cast<std::uint64_t>(static_cast<std::int64_t>(kTrigger) + c.start_after_trigger_ns));
    auto message = worker_rx.try_recv().second;
    ASSERT_TRUE(message);
    EXPECT_DOUBLE_EQ(std::get<MeetingWorkerSpeakingAttendees>(*message).time, c.time);
  }
}

TEST_F(RecordSessionTest, FailedAnalysisIsLoggedAndSendsNothing) {
  LogCapture logs;
  set_meeting_analyze_for_testing([]() -> Result<TimedMeetingAnalysis> { return fail("Not implemented"); });
  auto [events_tx, events_rx] = channel<std::string>();
  MeetingAnalysisInputs in;
  in.events = events_tx;
  in.session_id = "f";
  in.running = std::make_shared<std::atomic<bool>>(true);
  auto running = in.running;
  meeting_analysis_thread_run(std::move(in));
  EXPECT_FALSE(running->load());
  EXPECT_EQ(events_rx.try_recv().first, RecvStatus::Empty);
  EXPECT_TRUE(LogCapture::contains(
      "WARN tarvex_recorder::rpc::record_session: Failed to analyze meeting error=Not implemented session_id=\"f\""));
}

TEST_F(RecordSessionTest, MeetingFlagsPublishOncePerChange) {
  platform::use_scene_for_testing(scene());
  RunningSession session(start_command("f1"));
  auto settled = [&] {
    // Noise suppression switches on in the first chunks; wait for a quiet stretch.
    std::size_t states = states_of(session, "f1").size();
    std::size_t chunks = session.of_kind("sync_chunk").size();
    EXPECT_TRUE(session.wait_chunks(chunks + 4));
    return states_of(session, "f1").size() - states;
  };
  while (settled() != 0) {
  }
  struct Step {
    std::optional<MeetingApp> app;
  };
  for (const Step& step : {Step{MeetingApp::Zoom}, Step{MeetingApp::Slack}, Step{std::nullopt}}) {
    set_current_meeting_app(step.app);
    EXPECT_EQ(settled(), 1u) << optional_meeting_app_text(step.app);
  }
  ASSERT_TRUE(session.finish().has_value());
}

TEST_F(RecordSessionTest, MissingAnalysisPermissionsPublishAnalysisOff) {
  platform::use_scene_for_testing(scene(kTone, "\"silence\"", R"({"accessibility": "denied"})"));
  Start start = start_command("p1");
  start.enable_meeting_analysis = true;
  RunningSession session(start);
  ASSERT_TRUE(session.wait_chunks(1));
  ASSERT_TRUE(session.finish().has_value());
  auto states = states_of(session, "p1");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0]["enable_meeting_analysis"], true);
  EXPECT_EQ(states[1]["enable_meeting_analysis"], false);
  EXPECT_EQ(states[1]["recorder_state"], "recording");
  EXPECT_EQ(states.back()["recorder_state"], "idle");
}

TEST_F(RecordSessionTest, UndeterminedMicrophoneIsRefusedWithoutAPrompt) {
  // A prompt would hold the session for a minute and the user would see it.
  platform::use_scene_for_testing(scene(kTone, "\"silence\"", R"({"microphone":
      {"status": "not_determined", "on_request": "authorized", "response_delay_ms": 60000}})"));
  RunningSession session(start_command("m1"));
  auto r = session.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Microphone permission is required to start recording");
  EXPECT_TRUE(platform::journal_snapshot().permission_requests.empty());
  EXPECT_TRUE(session.of_kind("sync_chunk").empty());
}

TEST_F(RecordSessionTest, FilesAnotherSessionWritesAreRefusedUntilItEnds) {
  testkit::TempDir dir;
  platform::use_scene_for_testing(scene());
  std::filesystem::create_directories(dir.path() / "out");
  Start first = start_command("first");
  first.checkpoint = dir.file("ckpt");
  first.audio_output = dir.file("out/audio.flac");
  RunningSession running(first);
  ASSERT_TRUE(running.wait_chunks(1));

  struct Case {
    const char* name;
    std::optional<std::string> checkpoint, audio_output;
    std::string error;
  };
  const std::string by_first = " is being written by session first";
  const Case cases[] = {
      {"its folder, spelt otherwise", dir.file("x/../ckpt/"), std::nullopt,
       "Checkpoint folder " + dir.file("ckpt") + " is in use by session first"},
      {"its output", std::nullopt, dir.file("out/./audio.flac"), "Audio file " + dir.file("out/audio.flac") + by_first},
      {"its checkpoint audio", std::nullopt, dir.file("ckpt/audio.flac"), "Audio file " + dir.file("ckpt/audio.flac") + by_first},
      {"its output as checkpoint audio", dir.file("out"), std::nullopt, "Audio file " + dir.file("out/audio.flac") + by_first},
      {"its own checkpoint audio", dir.file("own"), dir.file("own/audio.flac"),
       "Audio output " + dir.file("own/audio.flac") + " is the checkpoint audio of this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start second = start_command("second");
    second.checkpoint = c.checkpoint;
    second.audio_output = c.audio_output;
    RunningSession refused(second);
    auto r = refused.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(states_of(refused, "second").back()["recorder_state"]["error"]["message"], c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "own"));
  ASSERT_TRUE(running.finish().has_value());

  // Once the first session has ended its folder can be used again.
  RunningSession again(first);
  ASSERT_TRUE(again.wait_chunks(1));
  EXPECT_TRUE(again.finish().has_value());
}

TEST_F(RecordSessionTest, FailedCaptureLeavesTheWorkersFilesComplete) {
  LogCapture logs;
  testkit::TempDir dir;
  // No input device: the capture fails at once, after the audio worker started.
  platform::use_scene_for_testing(R"({"version": 1, "audio": {"devices": [{"id": 80, "output": {}}],
      "default_output": 80}})");
  Start start = start_command("c1");
  start.audio_output = dir.file("out.wav");
  start.checkpoint = dir.file("ckpt");
  RunningSession session(start);
  auto r = session.finish(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No input device available");
  // Joined before the run returned: both files are finished, with no audio.
  EXPECT_TRUE(LogCapture::contains("Finalizing all audio writers"));
  auto wav = testkit::read_sound_file(dir.file("out.wav"));
  EXPECT_EQ(wav.frames, 0);
  EXPECT_EQ(wav.declared_frames, 0);
  auto flac = testkit::run_command("flac --test --silent " + testkit::shell_quote(dir.file("ckpt/audio.flac")));
  EXPECT_EQ(flac.status, 0) << flac.output;
  auto states = states_of(session, "c1");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1]["recorder_state"]["error"]["message"], "Failed to create audio syncer: No input device available");
  EXPECT_EQ(states[2]["recorder_state"]["error"]["message"], "No input device available");
}

TEST_F(RecordSessionTest, PauseTwicePublishesTwiceAndNoChunkComesUntilResume) {
  platform::use_scene_for_testing(scene());
  RunningSession session(start_command("p2"));
  ASSERT_TRUE(session.wait_chunks(2));
  session.send(SessionCommand::pause());
  session.send(SessionCommand::pause());
  auto paused_states = [&] {
    std::size_t n = 0;
    for (const auto& st : states_of(session, "p2")) n += st["recorder_state"] == "paused";
    return n;
  };
  ASSERT_TRUE(testkit::eventually([&] { return paused_states() == 2; }));
  const std::size_t at_pause = session.of_kind("sync_chunk").size();
  // The capture runs on meanwhile; what it delivers is dropped.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(session.of_kind("sync_chunk").size(), at_pause);
  session.send(SessionCommand::resume());
  ASSERT_TRUE(session.wait_chunks(at_pause + 2));
  ASSERT_TRUE(session.finish().has_value());

  // Flags publish only while recording, so the two Pauses are next to each other.
  std::vector<Json> seq;
  for (const auto& st : states_of(session, "p2"))
    if (seq.empty() || st["recorder_state"] != "recording" || seq.back() != "recording") seq.push_back(st["recorder_state"]);
  EXPECT_EQ(seq, (std::vector<Json>{"recording", "paused", "paused", "recording", "idle"}));
  const auto chunks = session.of_kind("sync_chunk");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["sequence_id"], i);
    EXPECT_EQ(chunks[i]["duration"], (i + 1) * SESSION_CHUNK_DURATION_NS);
  }
}

TEST_F(RecordSessionTest, ASourceThatEndsIsRebuiltAndTheCountersAndFilesGoOn) {
  LogCapture logs;
  testkit::TempDir dir;
  // The output device changes its format after 3 s of audio: the tap ends its
  // stream, and with it the syncer. Unpaced, the tap runs only a few buffers
  // ahead of the session, so that happens in the chunk loop however slow the
  // start is.
  std::string unpaced =
      scene(kTone, "\"silence\"", "{}", R"(, "format_changes": [{"after_cycles": 300, "sample_rate": 44100}])");
  unpaced.replace(unpaced.find(R"({"speed": 4})"), 12, R"("unpaced")");
  platform::use_scene_for_testing(unpaced);
  Start start = start_command("r1");
  start.checkpoint = dir.file("ckpt");
  RunningSession session(start);
  ASSERT_TRUE(testkit::eventually([] { return LogCapture::contains("AudioTrackSyncer stream EOF, retry..."); }, 30s))
      << fmt::format("{}", fmt::join(LogCapture::lines(), "\n"));
  ASSERT_TRUE(session.wait_chunks(session.of_kind("sync_chunk").size() + 4));
  ASSERT_TRUE(session.finish().has_value());

  EXPECT_EQ(LogCapture::count("AudioTrackSyncer stream EOF, retry..."), 1u);
  EXPECT_EQ(LogCapture::count("Successfully initialized AudioTrackSyncer"), 2u);
  const auto chunks = session.of_kind("sync_chunk");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["sequence_id"], i);
    EXPECT_EQ(chunks[i]["duration"], (i + 1) * SESSION_CHUNK_DURATION_NS);
  }
  // One audio worker for the whole session: every chunk is in its file.
  const auto flac = testkit::read_sound_file(dir.file("ckpt/audio.flac"));
  EXPECT_EQ(flac.frames, static_cast<std::int64_t>(2048 * chunks.size()));
  EXPECT_EQ(states_of(session, "r1").back()["recorder_state"], "idle");
}
