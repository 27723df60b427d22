// The replay session in process: what it hands the offline upload, and the
// state its failures leave.
#include "rpc/replay_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "checkpoint.hpp"
#include "record/file.hpp"
#include "rpc/samples.hpp"
#include "rpc/sessions.hpp"
#include "runtime.hpp"
#include "support/checkpoint_folder.hpp"
#include "support/env_scope.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Json = nlohmann::json;

namespace {

// Stands in for the offline upload: keeps the settings it was started with
// and every message the replay sends, read on a thread of its own until the
// replay closes the channel.
struct UploadProbe {
  std::mutex mu;
  std::optional<MeetingWorkerSettings> settings;
  std::vector<MeetingWorkerMessage> messages;
  bool closed = false;
  std::thread reader;

  ~UploadProbe() {
    std::thread t;
    {
      std::lock_guard lk(mu);
      t = std::move(reader);
    }
    if (t.joinable()) t.join();
  }

  MeetingWorkerTask task() {
    return [this](MeetingWorkerSettings s, EventSender, Receiver<MeetingWorkerMessage> rx,
                  Sender<WorkerDone>) -> asio::awaitable<void> {
      // Under the lock, so the reader cannot report before it is stored.
      std::lock_guard lk(mu);
      settings = std::move(s);
      reader = std::thread([this, rx = std::move(rx)]() mutable {
        while (auto m = rx.recv()) {
          std::lock_guard lk(mu);
          messages.push_back(std::move(*m));
        }
        std::lock_guard lk(mu);
        closed = true;
      });
      co_return;
    };
  }
  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

class ReplaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_app_runtime().has_value()); }
  void TearDown() override { set_meeting_grpc_worker_task({}); }
};

struct ReplayOutcome {
  Result<> result;
  std::vector<Json> events;
};

// Runs one replay on this thread with the commands queued before it starts.
ReplayOutcome run_replay(Replay replay, std::vector<SessionCommand> commands = {}) {
  auto [events_tx, events_rx] = channel<std::string>();
  SharedState state(events_tx);
  auto [commands_tx, commands_rx] = channel<SessionCommand>();
  for (auto& c : commands) (void)commands_tx.send(std::move(c));
  ReplayOutcome out{replay_session_run(events_tx, state, std::move(commands_rx), std::move(replay)), {}};
  for (;;) {
    auto [status, text] = events_rx.try_recv();
    if (status != RecvStatus::Value) break;
    out.events.push_back(Json::parse(*text));
  }
  return out;
}

Replay replay_of(const std::string& checkpoint, std::optional<MeetingConfig> config) {
  Replay r;
  r.session_id = "rs";
  r.user_id = "user-1";
  r.device_id = "dev";
  r.checkpoint = checkpoint;
  r.num_bands = 8;
  r.meeting_config = std::move(config);
  r.otel_carrier = {{"traceparent", "00-abc-def-01"}};
  return r;
}

std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.contains(kind)) out.push_back(e[kind]);
  return out;
}

std::string analysis_line(std::vector<std::pair<std::string, bool>> attendees) {
  Json a = Json::array();
  for (const auto& [name, speaking] : attendees) a.push_back({{"name", name}, {"is_speaking", speaking}, {"image", nullptr}});
  return Json{{"title", "Weekly"}, {"id", nullptr}, {"attendees", a}, {"image", nullptr}}.dump();
}

const TranscriptPerson kAnn{"Ann", "uuid-ann", std::nullopt, std::nullopt, std::nullopt};

}  // namespace

TEST_F(ReplaySessionTest, TheUploadGetsEveryChunkTheStoredSpeakersAndThenItsEnd) {
  test_support::ScopedEnv env({{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"}}, {"TARVEX_VOICE_", "JWT_"});
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 2.0,
                          {analysis_line({{"Ann", true}, {"Bo", false}}), analysis_line({{"Bo", false}}),
                           analysis_line({{"Cy", true}, {"Ann", true}})});
  const std::size_t loaded = read_stereo_flac(cp + "/audio.flac")->chunk_count;
  UploadProbe probe;
  set_meeting_grpc_worker_task(probe.task());

  MeetingConfig config;
  config.tarvex_voice_token = "  cfg-token ";
  config.user_people_id = "p-1";
  config.people = std::vector<TranscriptPerson>{kAnn};
  config.languages = std::vector<std::string>{"en"};
  config.hot_words = std::vector<std::string>{"tarvex"};
  MeetingConfigUpdate update{"rs", std::vector<TranscriptPerson>{kAnn},
                             std::vector<TranscriptSpeakerCue>{{"uuid-ann", {1.5}}}};
  auto outcome = run_replay(replay_of(cp, config), {SessionCommand::meeting_config_update(update)});
  ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
  ASSERT_TRUE(eventually([&] { return probe.is_closed(); })) << "the replay closes the channel at its end";

  std::lock_guard lk(probe.mu);
  ASSERT_TRUE(probe.settings);
  const MeetingWorkerSettings& s = *probe.settings;
  EXPECT_EQ(s.expected_chunks, loaded) << "the stereo chunks loaded from audio.flac";
  EXPECT_EQ(s.grpc_url, "http://127.0.0.1:1");
  EXPECT_EQ(s.token, "cfg-token");
  EXPECT_EQ(s.session_id, "rs");
  EXPECT_EQ(s.user_id, "user-1");
  EXPECT_EQ(s.user_people_id, "p-1");
  EXPECT_EQ(s.people, config.people);
  EXPECT_EQ(s.languages, config.languages);
  EXPECT_EQ(s.hot_words, config.hot_words);
  EXPECT_EQ(s.otel_carrier, (OtelCarrier{{"traceparent", "00-abc-def-01"}}));
  EXPECT_TRUE(s.offline);

  const auto chunks = of_kind(outcome.events, "sync_chunk");
  const std::size_t n = chunks.size();
  ASSERT_GE(n, 10u);
  const auto& m = probe.messages;
  ASSERT_EQ(m.size(), 1 + n + 2 + 1) << "config update, audio, two speaker sets, end of stream";
  EXPECT_EQ(std::get<MeetingWorkerConfigUpdate>(m[0]),
            (MeetingWorkerConfigUpdate{update.people, update.speaker_cues}));
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const auto& a = std::get<MeetingWorkerAudio>(m[1 + i]);
    EXPECT_EQ(a.sequence_id, i);
    EXPECT_EQ(a.mic_pcm.size(), 4096u);
    EXPECT_EQ(a.system_pcm.size(), 4096u);
  }
  const double end_time = static_cast<double>(n) * 0.128;
  EXPECT_EQ(std::get<MeetingWorkerSpeakingAttendees>(m[1 + n]),
            (MeetingWorkerSpeakingAttendees{{"Ann"}, end_time}));
  EXPECT_EQ(std::get<MeetingWorkerSpeakingAttendees>(m[2 + n]),
            (MeetingWorkerSpeakingAttendees{{"Cy", "Ann"}, end_time}));
  EXPECT_TRUE(std::holds_alternative<MeetingWorkerEndOfStream>(m.back())) << "the speakers go before the end";

  // The host still sees the chunks, then all three analyses, then "idle".
  EXPECT_EQ(of_kind(outcome.events, "runtime_info").size(), 3u);
  EXPECT_EQ(of_kind(outcome.events, "state").back()["sessions"]["rs"]["recorder_state"], "idle");
}

TEST_F(ReplaySessionTest, TheUploadAudioIsTheProcessedTracksAsLittleEndianPcm) {
  test_support::ScopedEnv env({{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"}, {"TARVEX_VOICE_TOKEN", "t"}},
                              {"TARVEX_VOICE_", "JWT_"});
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 1.0);
  UploadProbe probe;
  set_meeting_grpc_worker_task(probe.task());
  auto outcome = run_replay(replay_of(cp, MeetingConfig{}));
  ASSERT_TRUE(outcome.result);
  ASSERT_TRUE(eventually([&] { return probe.is_closed(); }));

  // The same replay through the syncer on this thread gives the same chunks.
  auto recorders = read_stereo_flac(cp + "/audio.flac");
  auto syncer = audio_track_syncer_new(std::move(recorders->left), std::move(recorders->right), 8, true);
  ASSERT_TRUE(syncer);
  std::lock_guard lk(probe.mu);
  std::size_t i = 0;
  while (auto chunk = syncer_next_chunk(*syncer)) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, probe.messages.size());
    const auto& a = std::get<MeetingWorkerAudio>(probe.messages[i]);
    EXPECT_EQ(a.mic_pcm, samples_to_le_bytes(samples_to_i16(chunk->mic_samples)));
    EXPECT_EQ(a.system_pcm, samples_to_le_bytes(samples_to_i16(chunk->sys_samples)));
    ++i;
  }
  EXPECT_EQ(probe.messages.size(), i + 1);
}

TEST_F(ReplaySessionTest, NoAddressOrTokenMeansNoUploadAndTheReplayRuns) {
  struct Case {
    const char* name;
    test_support::ScopedEnv::Vars env;
    std::string error;
  } cases[] = {
      {"no URL", {}, "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)"},
      {"URL without token", {{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"}},
       "Missing JWT_SECRET_KEY (required to sign Tarvex Voice token)"},
  };
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env(c.env, {"TARVEX_VOICE_", "JWT_"});
    std::atomic<bool> started{false};
    set_meeting_grpc_worker_task([&started](auto, EventSender, auto, Sender<WorkerDone>) -> asio::awaitable<void> {
      started = true;
      co_return;
    });
    LogCapture logs;
    auto outcome = run_replay(replay_of(cp, MeetingConfig{}));
    ASSERT_TRUE(outcome.result);
    EXPECT_FALSE(started);
    const auto warned = LogCapture::records("Meeting gRPC disabled due to invalid meeting_config");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], ::testing::StartsWith("WARN "));
    EXPECT_THAT(warned[0], ::testing::HasSubstr("session_id=\"rs\" error=" + c.error));
    EXPECT_FALSE(of_kind(outcome.events, "sync_chunk").empty());
    EXPECT_TRUE(of_kind(outcome.events, "meeting_state_update").empty());
  }
}

TEST_F(ReplaySessionTest, ASyncerFailureClosesTheUploadWithoutAnEnd) {
  test_support::ScopedEnv env({{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"}, {"TARVEX_VOICE_TOKEN", "t"}},
                              {"TARVEX_VOICE_", "JWT_"});
  TempDir dir;
  const std::string cp = dir.file("cp");
  std::filesystem::create_directories(cp);
  write_file_text(cp + "/metadata.json", metadata_text("s", 1, 4));
  worker_encode(cp + "/audio.flac", {});
  UploadProbe probe;
  set_meeting_grpc_worker_task(probe.task());
  auto outcome = run_replay(replay_of(cp, MeetingConfig{}));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "Failed to get initial microphone chunk for synchronization");
  ASSERT_TRUE(eventually([&] { return probe.is_closed(); }));
  std::lock_guard lk(probe.mu);
  EXPECT_TRUE(probe.messages.empty()) << "no end of stream: the upload must not take the meeting as whole";
}

TEST_F(ReplaySessionTest, AStopBeforeTheFirstChunkReportsWhatTheSyncerHoldsThenTheAnalysesThenIdle) {
  TempDir dir;
  const std::string cp = dir.file("cp");
  write_checkpoint_folder(cp, 4.0, {analysis_line({{"Ann", true}})});
  // What a syncer over this folder still gives once its recorders are stopped
  // right after it was built.
  std::size_t held = 0;
  {
    auto recorders = read_stereo_flac(cp + "/audio.flac");
    auto syncer = audio_track_syncer_new(std::move(recorders->left), std::move(recorders->right), 8, true);
    ASSERT_TRUE(syncer);
    syncer_stop_recorders(*syncer);
    while (syncer_next_chunk(*syncer)) ++held;
  }

  LogCapture logs;
  auto outcome = run_replay(replay_of(cp, std::nullopt), {SessionCommand::stop()});
  ASSERT_TRUE(outcome.result) << outcome.result.error().debug();
  EXPECT_EQ(LogCapture::records("Stopping replay session: rs").size(), 1u);
  EXPECT_EQ(LogCapture::records("Replay session ended, final sequence_id: " + std::to_string(held)).size(), 1u);

  std::vector<std::string> order;
  for (const auto& e : outcome.events) {
    std::string k = e.begin().key();
    if (k == "state") {
      if (!e["state"]["sessions"].contains("rs")) continue;
      k = e["state"]["sessions"]["rs"]["recorder_state"].dump();
    }
    if (order.empty() || order.back() != k) order.push_back(k);
  }
  std::vector<std::string> expected = {"\"recording\"", "runtime_info", "\"idle\""};
  if (held > 0) expected.insert(expected.begin() + 1, "sync_chunk");
  EXPECT_EQ(order, expected);
  EXPECT_EQ(of_kind(outcome.events, "sync_chunk").size(), held);
  const auto infos = of_kind(outcome.events, "runtime_info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["elapsed"], held * 128'000'000);
}

TEST(CheckpointErrorToState, CodeAndMessageByTheTypedCause) {
  struct Case {
    const char* name;
    Error error;
    RecorderState state;
  } cases[] = {
      {"folder missing", CheckpointError::folder_missing("/a b").to_error(),
       RecorderState::error(RecorderErrorCode::CheckpointFolderMissing, "Checkpoint folder does not exist: /a b")},
      {"audio missing, wrapped", CheckpointError::audio_missing("/c").to_error().context("Failed to replay"),
       RecorderState::error(RecorderErrorCode::CheckpointAudioMissing, "audio.flac not found in checkpoint folder: /c")},
      {"the same text untyped", Error("Checkpoint folder does not exist: /a b"),
       RecorderState::error(RecorderErrorCode::Internal, "Checkpoint folder does not exist: /a b")},
      {"other, its own message", Error("low").context("Failed to deserialize checkpoint metadata"),
       RecorderState::error(RecorderErrorCode::Internal, "Failed to deserialize checkpoint metadata")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkpoint_error_to_state(c.error), c.state);
  }
}
