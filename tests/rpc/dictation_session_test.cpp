// The dictation session in process: frames from chunks, what each consumer
// gets, recorders that end or fail on cue, and the order in which a session
// finishes its file, tells the host and waits for its worker.
#include "rpc/dictation_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "clock.hpp"
#include "dnn/test_models.hpp"
#include "platform/scene.hpp"
#include "rpc/files_in_use.hpp"
#include "rpc/samples.hpp"
#include "rpc/sessions.hpp"
#include "runtime.hpp"
#include "support/env_scope.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/wav.hpp"

using namespace tarvex;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Json = nlohmann::json;

namespace {

// Stands in for the dictation worker: keeps its settings and every message,
// read on a thread of its own. With `hold_at_end` it keeps the task's
// completion sender after EndOfStream until release(), so the session stays
// in its wait for the worker.
struct WorkerProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DictationWorkerSettings> settings;
  std::vector<DictationWorkerMessage> messages;
  bool closed = false;
  bool hold_at_end = false;
  bool released = false;
  std::thread reader;

  ~WorkerProbe() {
    release();
    if (reader.joinable()) reader.join();
  }

  DictationWorkerTask task() {
    return [this](DictationWorkerSettings s, EventSender, Receiver<DictationWorkerMessage> rx,
                  Sender<WorkerDone> done) -> asio::awaitable<void> {
      {
        std::lock_guard lk(mu);
        settings = std::move(s);
      }
      reader = std::thread([this, rx = std::move(rx), done = std::move(done)]() mutable {
        while (auto m = rx.recv()) {
          const bool end = m->kind == DictationWorkerMessage::Kind::EndOfStream;
          std::unique_lock lk(mu);
          messages.push_back(std::move(*m));
          if (end && hold_at_end) cv.wait(lk, [&] { return released; });
          if (end) break;
        }
        std::lock_guard lk(mu);
        closed = true;
      });
      co_return;
    };
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<DictationWorkerMessage> snapshot() {
    std::lock_guard lk(mu);
    return messages;
  }
};

// A microphone that hands out its script, then (like a quiet capture) empty
// chunks until it is stopped, then end of stream.
class ScriptedRecorder final : public AudioRecorder {
 public:
  explicit ScriptedRecorder(std::deque<ChunkRead> script, std::uint32_t rate)
      : script_(std::move(script)), rate_(rate) {}
  ChunkRead read_chunk() override {
    if (!script_.empty()) {
      ChunkRead r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    if (stopped_) return EndOfStream{};
    std::this_thread::sleep_for(1ms);
    return AudioChunk{{}, 0, monotonic_now_ns(), rate_};
  }
  void stop() override { stopped_ = true; }

 private:
  std::deque<ChunkRead> script_;
  std::uint32_t rate_;
  std::atomic<bool> stopped_{false};
};

// A microphone whose captured chunks are still queued when it is stopped:
// before stop() it hands out empty chunks, after it the backlog, then end of
// stream.
class BacklogRecorder final : public AudioRecorder {
 public:
  explicit BacklogRecorder(std::deque<AudioChunk> backlog) : backlog_(std::move(backlog)) {}
  ChunkRead read_chunk() override {
    if (!stopped_) {
      std::this_thread::sleep_for(1ms);
      return AudioChunk{{}, 0, monotonic_now_ns(), 16000};
    }
    if (backlog_.empty()) return EndOfStream{};
    AudioChunk c = std::move(backlog_.front());
    backlog_.pop_front();
    return c;
  }
  void stop() override { stopped_ = true; }

 private:
  std::deque<AudioChunk> backlog_;
  std::atomic<bool> stopped_{false};
};

bool is_end(const DictationWorkerMessage& m) { return m.kind == DictationWorkerMessage::Kind::EndOfStream; }
const DictationWorkerMessage& audio_of(const DictationWorkerMessage& m) {
  EXPECT_EQ(m.kind, DictationWorkerMessage::Kind::Audio);
  return m;
}

AudioChunk chunk_of(std::vector<float> samples, std::uint32_t rate, std::uint64_t timestamp_ns = 0) {
  return AudioChunk{std::move(samples), 0, timestamp_ns, rate};
}

// A sweep with no silence in it, so every frame has its own content.
std::vector<float> sweep(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    phase += 2 * M_PI * (300.0 + 2000.0 * static_cast<double>(i) / static_cast<double>(n)) / rate;
    out[i] = static_cast<float>(0.4 * std::sin(phase));
  }
  return out;
}

// Recorders handed out in order; an entry without one is a failed build.
class RecorderQueue {
 public:
  void push(std::unique_ptr<AudioRecorder> r) { queue_.push_back(std::move(r)); }
  MicrophoneRecorderFactory factory() {
    return [this]() -> Result<std::unique_ptr<AudioRecorder>> {
      ++builds_;
      if (queue_.empty()) return fail("No input device available");
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    };
  }
  int builds() const { return builds_; }

 private:
  std::deque<std::unique_ptr<AudioRecorder>> queue_;
  std::atomic<int> builds_{0};
};

Start start_of(std::optional<std::string> wav, std::optional<std::string> output = std::nullopt) {
  Start s;
  s.session_id = "ds";
  s.user_id = "user-1";
  s.device_id = "dev";
  s.num_bands = 6;
  s.audio_output = std::move(output);
  s.otel_carrier = {{"traceparent", "00-abc-def-01"}};
  DictationConfig c;
  c.audio_input_wav = std::move(wav);
  s.dictation_config = c;
  return s;
}

// A session run on a thread of its own, with everything it sent collected.
class SessionRun {
 public:
  SessionRun(Start start, MicrophoneRecorderFactory factory)
      : factory_(std::move(factory)), state_(std::get<0>(events_)) {
    auto [tx, rx] = channel<SessionCommand>();
    commands_ = std::move(tx);
    context_.emplace(DictationSessionContext{std::move(start), std::get<0>(events_), state_, std::move(rx)});
    thread_ = std::thread([this] {
      auto r = dictation_session_run_with(*context_, factory_);
      std::lock_guard lk(mu_);
      result_ = std::move(r);
    });
  }
  ~SessionRun() {
    (void)commands_.send(SessionCommand::stop());
    if (thread_.joinable()) thread_.join();
  }

  void send(SessionCommand c) { ASSERT_TRUE(commands_.send(std::move(c))); }
  bool wait_done(std::chrono::seconds limit = 60s) {
    return eventually([&] {
      std::lock_guard lk(mu_);
      return result_.has_value();
    }, limit);
  }
  Result<> result() {
    EXPECT_TRUE(wait_done());
    if (thread_.joinable()) thread_.join();
    return *result_;
  }
  bool done() {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  // Every event so far, parsed.
  std::vector<Json> events() {
    for (;;) {
      auto [status, text] = std::get<1>(events_).try_recv();
      if (status != RecvStatus::Value) break;
      seen_.push_back(Json::parse(*text));
    }
    return seen_;
  }
  std::vector<Json> of_kind(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.contains(kind)) out.push_back(e[kind]);
    return out;
  }
  // The session's recorder_state in each state event, repeats folded.
  std::vector<Json> states() {
    std::vector<Json> out;
    for (const auto& s : of_kind("state")) {
      if (!s["sessions"].contains("ds")) continue;
      const Json& rs = s["sessions"]["ds"]["recorder_state"];
      if (out.empty() || out.back() != rs) out.push_back(rs);
    }
    return out;
  }

 private:
  MicrophoneRecorderFactory factory_;
  std::pair<Sender<std::string>, Receiver<std::string>> events_ = channel<std::string>();
  SharedState state_;
  Sender<SessionCommand> commands_;
  std::optional<DictationSessionContext> context_;
  std::mutex mu_;
  std::optional<Result<>> result_;
  std::thread thread_;
  std::vector<Json> seen_;
};

Json error_state(const std::string& message) { return {{"error", {{"code", "internal"}, {"message", message}}}}; }

// A dictation of `wav` to `output`, with `probe` as its worker, that must
// fail with `error`: its result and the last state the host saw.
void expect_wav_dictation_fails(WorkerProbe& probe, const std::string& wav, const std::string& output,
                                const std::string& error) {
  set_dictation_grpc_worker_task(probe.task());
  RecorderQueue none;
  SessionRun run(start_of(wav, output), none.factory());
  auto result = run.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), error);
  const auto states = run.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), error_state(error));
}

std::vector<std::uint64_t> ids_of(const std::vector<Json>& chunks) {
  std::vector<std::uint64_t> out;
  for (const auto& c : chunks) out.push_back(c["sequence_id"]);
  return out;
}

std::vector<std::uint64_t> counting(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

class DictationSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_app_runtime().has_value()); }
  void TearDown() override {
    set_dictation_grpc_worker_task({});
    platform::activate_scene(platform::builtin_scene());
  }
  test_support::ScopedEnv env_{{{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"}, {"TARVEX_VOICE_TOKEN", "tok"}},
                               {"TARVEX_VOICE_", "JWT_"}};
};

// A record and a context for driving process_dictation_chunk directly.
struct ChunkBench {
  std::pair<Sender<std::string>, Receiver<std::string>> events = channel<std::string>();
  DictationSessionContext context{start_of(std::nullopt), events.first, SharedState(events.first),
                                  channel<SessionCommand>().second};
  DictationSession session = std::move(*dictation_session_new(context.start, 1'000'000'000));
  std::optional<DictationWriterSender> writer;

  void feed(AudioChunk c) { process_dictation_chunk(session, context, std::move(c), writer); }
  std::vector<Json> mic_chunks() {
    std::vector<Json> out;
    for (;;) {
      auto [status, text] = events.second.try_recv();
      if (status != RecvStatus::Value) return out;
      out.push_back(Json::parse(*text)["mic_chunk"]);
    }
  }
};

}  // namespace

TEST_F(DictationSessionTest, SmallMicrophoneChunksWaitForAWholeResamplingBlock) {
  ChunkBench b;
  b.feed(chunk_of(sweep(512, 48000), 48000, 1'000'000'000));
  EXPECT_EQ(b.session.input_buffer.size(), 512u);
  EXPECT_TRUE(b.session.resampled_buffer.empty());
  b.feed(chunk_of(sweep(512, 48000), 48000, 1'010'666'666));
  // One block of 1024 at 48 kHz: about a third of a frame (less the
  // resampler's look-ahead at the start of a stream).
  EXPECT_TRUE(b.session.input_buffer.empty());
  EXPECT_GT(b.session.resampled_buffer.size(), 250u);
  EXPECT_LE(b.session.resampled_buffer.size(), 342u);
  EXPECT_TRUE(b.mic_chunks().empty());
  EXPECT_EQ(b.session.next_sequence_id, 0u);
}

TEST_F(DictationSessionTest, EveryFrameReachesWriterWorkerAndHostWithOneNumberAndPausedChunksAreDropped) {
  ChunkBench b;
  auto [writer_tx, writer_rx] = channel<std::vector<std::int16_t>>();
  auto [worker_tx, worker_rx] = channel<DictationWorkerMessage>();
  b.writer = std::move(writer_tx);
  b.session.worker_sender = std::move(worker_tx);
  ASSERT_TRUE(rebuild_dictation_resampler(b.session, 16000));

  const std::uint64_t t0 = 1'000'000'000 + 5'000'000;
  b.feed(chunk_of(sweep(4096, 16000), 16000, t0));
  b.session.paused = true;
  b.feed(chunk_of(sweep(4096, 16000), 16000, t0 + 256'000'000));
  EXPECT_TRUE(b.session.input_buffer.size() < 1024 && b.session.resampled_buffer.size() < 1024);
  b.session.paused = false;
  b.feed(chunk_of(sweep(4096, 16000), 16000, t0 + 512'000'000));

  // 896 samples from the first block (the look-ahead), 1024 from each later one.
  const auto chunks = b.mic_chunks();
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_EQ(ids_of(chunks), counting(7));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool first = i < 3;
    EXPECT_EQ(chunks[i]["timestamp"], first ? t0 : t0 + 512'000'000) << i;
    EXPECT_EQ(chunks[i]["elapsed"], first ? 5'000'000 : 517'000'000) << i;
    EXPECT_EQ(chunks[i]["duration"], (i + 1) * 64'000'000) << i;
    EXPECT_EQ(chunks[i]["mic_spectrum"].size(), 6u);
    EXPECT_EQ(chunks[i]["session_id"], "ds");
  }
  for (std::uint64_t i = 0; i < 7; ++i) {
    auto block = writer_rx.try_recv().second;
    auto message = worker_rx.try_recv().second;
    ASSERT_TRUE(block && message) << i;
    ASSERT_EQ(block->size(), 1024u);
    const auto& audio = audio_of(*message);
    EXPECT_EQ(audio.sequence_id, i);
    EXPECT_EQ(audio.pcm, samples_to_le_bytes(*block)) << i;
  }
  EXPECT_EQ(writer_rx.try_recv().first, RecvStatus::Empty);
  EXPECT_EQ(worker_rx.try_recv().first, RecvStatus::Empty);
}

TEST_F(DictationSessionTest, AVoiceDetectorThatCannotRunGivesZeroActivity) {
  ChunkBench b;
  ASSERT_TRUE(rebuild_dictation_resampler(b.session, 16000));
  // A model of another interface: every run fails.
  b.session.vad.session = &tarvex::testing::identity_noise_session();
  b.feed(chunk_of(sweep(8192, 16000), 16000, 1'000'000'000));
  const auto chunks = b.mic_chunks();
  ASSERT_EQ(chunks.size(), 7u);
  for (const auto& c : chunks) EXPECT_EQ(c["mic_vad"], 0.0);
}

TEST_F(DictationSessionTest, DigitalSilenceSwitchesNoiseSuppressionOnAtTheFirstFrame) {
  LogCapture log;
  ChunkBench b;
  ASSERT_TRUE(rebuild_dictation_resampler(b.session, 16000));
  // 896 samples from the first block (the look-ahead), 1024 from the second:
  // one frame.
  b.feed(chunk_of(std::vector<float>(2048, 0.0f), 16000, 1'000'000'000));
  ASSERT_EQ(b.mic_chunks().size(), 1u);
  EXPECT_TRUE(b.session.noise_suppression);
  const auto changed = log.records("Noise suppression state changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find("noise_suppression=true"), std::string::npos) << changed[0];
  // Nothing moves the estimate afterwards: no second change.
  b.feed(chunk_of(std::vector<float>(8192, 0.0f), 16000, 1'512'000'000));
  EXPECT_EQ(b.mic_chunks().size(), 8u);
  EXPECT_EQ(log.records("Noise suppression state changed").size(), 1u);
}

TEST_F(DictationSessionTest, StopStillDeliversWhatTheMicrophoneCapturedBeforeIt) {
  WorkerProbe probe;
  set_dictation_grpc_worker_task(probe.task());
  LogCapture log;
  TempDir dir;
  const std::string out = dir.file("out.wav");
  // 5 x 4096 samples at 16 kHz: 896 + 19 x 1024 resampled, 19 frames.
  std::deque<AudioChunk> backlog;
  for (int i = 0; i < 5; ++i) backlog.push_back(chunk_of(sweep(4096, 16000), 16000, monotonic_now_ns()));
  RecorderQueue recorders;
  recorders.push(std::make_unique<BacklogRecorder>(std::move(backlog)));

  SessionRun run(start_of(std::nullopt, out), recorders.factory());
  ASSERT_TRUE(eventually([&] { return log.records("Successfully initialized MicrophoneRecorder").size() == 1; }, 30s));
  run.send(SessionCommand::stop());
  ASSERT_TRUE(run.result().has_value());

  EXPECT_EQ(ids_of(run.of_kind("mic_chunk")), counting(19));
  const WavContent file = read_s16_wav(out);
  EXPECT_TRUE(file.sizes_match);
  EXPECT_EQ(file.samples.size(), 19u * 1024);
  const auto messages = probe.snapshot();
  ASSERT_EQ(messages.size(), 20u);
  for (std::uint64_t i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio_of(messages[i]).sequence_id, i);
    EXPECT_EQ(messages[i].pcm, samples_to_le_bytes(std::span(file.samples).subspan(i * 1024, 1024)));
  }
  EXPECT_TRUE(is_end(messages[19]));
  EXPECT_EQ(log.records("Stopping dictation session").size(), 1u);
  EXPECT_EQ(recorders.builds(), 1);
  EXPECT_THAT(run.states(), ElementsAre("recording", "idle"));
}

TEST_F(DictationSessionTest, AMicrophoneThatEndsIsRebuiltForTheNewRateAndNumberingGoesOn) {
  WorkerProbe probe;
  set_dictation_grpc_worker_task(probe.task());
  LogCapture log;
  RecorderQueue recorders;
  // 48 kHz: six blocks, about 2005 samples at 16 kHz, one frame. Then 16 kHz:
  // 4 x 1024 more through a new resampler (896 + 3 x 1024), four frames more.
  // A resampler left at 48 kHz would give one frame in place of four.
  std::deque<ChunkRead> first;
  for (int i = 0; i < 6; ++i) first.push_back(chunk_of(sweep(1024, 48000), 48000, monotonic_now_ns()));
  first.push_back(EndOfStream{});
  std::deque<ChunkRead> second;
  for (int i = 0; i < 4; ++i) second.push_back(chunk_of(sweep(1024, 16000), 16000, monotonic_now_ns()));
  recorders.push(std::make_unique<ScriptedRecorder>(std::move(first), 48000));
  recorders.push(std::make_unique<ScriptedRecorder>(std::move(second), 16000));

  SessionRun run(start_of(std::nullopt), recorders.factory());
  ASSERT_TRUE(eventually([&] { return run.of_kind("mic_chunk").size() >= 5; }, 30s));
  std::this_thread::sleep_for(50ms);  // room for a wrong sixth frame
  run.send(SessionCommand::stop());
  ASSERT_TRUE(run.result().has_value());

  EXPECT_EQ(ids_of(run.of_kind("mic_chunk")), counting(5));
  EXPECT_EQ(recorders.builds(), 2);
  EXPECT_EQ(log.records("Microphone recorder stream EOF, retry...").size(), 1u);
  EXPECT_EQ(log.records("Successfully initialized MicrophoneRecorder").size(), 2u);
  EXPECT_THAT(run.states(), ElementsAre("recording", "idle"));
  const auto messages = probe.snapshot();
  ASSERT_EQ(messages.size(), 6u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(audio_of(messages[i]).sequence_id, i);
  EXPECT_TRUE(is_end(messages[5]));
}

TEST_F(DictationSessionTest, AFailureAfterFramesWereWrittenLeavesThemAllInAFinishedFile) {
  WorkerProbe probe;
  set_dictation_grpc_worker_task(probe.task());
  LogCapture log;
  TempDir dir;
  const std::string out = dir.file("out.wav");
  RecorderQueue recorders;
  std::deque<ChunkRead> script;
  for (int i = 0; i < 3; ++i) script.push_back(chunk_of(sweep(4096, 16000), 16000, monotonic_now_ns()));
  script.push_back(Error("device unplugged"));
  recorders.push(std::make_unique<ScriptedRecorder>(std::move(script), 16000));
  // Every later build fails.

  SessionRun run(start_of(std::nullopt, out), recorders.factory());
  auto result = run.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Failed to initialize MicrophoneRecorder after all retry attempts");

  // 896 + 11 x 1024 resampled samples: eleven frames, all in the file.
  const auto chunks = run.of_kind("mic_chunk");
  ASSERT_EQ(chunks.size(), 11u);
  const WavContent file = read_s16_wav(out);
  EXPECT_TRUE(file.sizes_match);
  EXPECT_EQ(file.samples.size(), 11u * 1024);
  const auto messages = probe.snapshot();
  ASSERT_EQ(messages.size(), 11u);  // no EndOfStream: the channel just closed
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& pcm = audio_of(messages[i]).pcm;
    EXPECT_EQ(pcm, samples_to_le_bytes(std::span(file.samples).subspan(i * 1024, 1024))) << i;
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(probe.mu);
    return probe.closed;
  }));

  EXPECT_EQ(log.records("Error receiving audio chunk").size(), 1u);
  const auto attempts = log.records("Failed to initialize MicrophoneRecorder device_type");
  ASSERT_EQ(attempts.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_NE(attempts[i].find("attempt=" + std::to_string(i) + " "), std::string::npos) << attempts[i];
  EXPECT_EQ(recorders.builds(), 11);
  EXPECT_THAT(run.states(),
              ElementsAre("recording",
                          error_state("Failed to create microphone recorder: Failed to initialize MicrophoneRecorder "
                                      "after all retry attempts"),
                          error_state("Failed to initialize MicrophoneRecorder after all retry attempts")));
  EXPECT_EQ(log.records("Failed to run dictation session").size(), 1u);
}

TEST_F(DictationSessionTest, TheFileIsCompleteWhenIdleIsPublishedAndTheSessionThenWaitsForItsWorker) {
  WorkerProbe probe;
  probe.hold_at_end = true;
  set_dictation_grpc_worker_task(probe.task());
  TempDir dir;
  const std::string wav = dir.file("in.wav");
  const std::string out = dir.file("out.wav");
  const std::vector<float> input = sweep(16384, 16000);
  write_wav(wav, input, 1, 16000, SF_FORMAT_FLOAT);
  Start start = start_of(wav, out);
  start.dictation_config->languages = std::vector<std::string>{"en", "de"};
  start.dictation_config->mode = DictationMode::QuickEdit;
  start.dictation_config->enable_resumption = true;

  RecorderQueue none;
  SessionRun run(std::move(start), none.factory());
  ASSERT_TRUE(eventually([&] { return !run.states().empty() && run.states().back() == "idle"; }, 30s));
  const WavContent file = read_s16_wav(out);
  EXPECT_TRUE(file.sizes_match);
  EXPECT_EQ(file.samples.size(), 15u * 1024);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(run.done()) << "the session waits for its worker after idle";
  probe.release();
  ASSERT_TRUE(run.result().has_value());

  const auto messages = probe.snapshot();
  ASSERT_EQ(messages.size(), 16u);
  for (std::size_t i = 0; i < 15; ++i) {
    const auto& audio = audio_of(messages[i]);
    EXPECT_EQ(audio.sequence_id, i);
    EXPECT_EQ(audio.pcm, samples_to_le_bytes(std::span(file.samples).subspan(i * 1024, 1024))) << i;
  }
  EXPECT_TRUE(is_end(messages[15]));
  const DictationWorkerSettings& s = *probe.settings;
  EXPECT_EQ(s.session_id, "ds");
  EXPECT_EQ(s.grpc_url, "http://127.0.0.1:1");
  EXPECT_EQ(s.token, "tok");
  EXPECT_THAT(s.languages, ElementsAre("en", "de"));
  EXPECT_TRUE(s.hot_words.empty());
  EXPECT_EQ(s.mode, DictationMode::QuickEdit);
  EXPECT_TRUE(s.enable_resumption);
  EXPECT_EQ(s.otel_carrier, (OtelCarrier{{"traceparent", "00-abc-def-01"}}));
}

TEST_F(DictationSessionTest, AnEmptyWavEndsTheStreamWithoutFramesAndAsksForNoPermission) {
  for (const char* microphone : {R"("denied")", R"({"status": "not_determined", "on_request": "denied"})"}) {
    SCOPED_TRACE(microphone);
    platform::use_scene_for_testing(std::string(R"({"version": 1, "permissions": {"microphone": )") + microphone + "}}");
    WorkerProbe probe;
    set_dictation_grpc_worker_task(probe.task());
    TempDir dir;
    const std::string wav = dir.file("empty.wav");
    write_wav(wav, {}, 1, 16000, SF_FORMAT_PCM_16);
    RecorderQueue none;
    SessionRun run(start_of(wav), none.factory());
    ASSERT_TRUE(run.result().has_value());
    EXPECT_TRUE(run.of_kind("mic_chunk").empty());
    EXPECT_THAT(run.states(), ElementsAre("recording", "idle"));
    const auto messages = probe.snapshot();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(is_end(messages[0]));
    EXPECT_TRUE(platform::journal_snapshot().permission_requests.empty());
  }
}

// An output that cannot be written costs the file, not the dictation: every
// frame and the end of the stream reach the worker, the failure is logged when
// the writer ends, and the final state names the file.
TEST_F(DictationSessionTest, AnOutputFileThatCannotBeWrittenCostsOnlyTheFile) {
  TempDir dir;
  const std::string wav = dir.file("in.wav");
  write_wav(wav, sweep(8192, 16000), 1, 16000);
  // Every write to /dev/full fails; a FLAC file of a few frames is written
  // only when it is completed at the end.
  std::filesystem::create_symlink("/dev/full", dir.file("full.flac"));
  struct Case {
    std::string output, error;
  };
  const Case cases[] = {
      {dir.file("missing-folder/out.wav"),
       "Failed to create audio output " + dir.file("missing-folder/out.wav") + ": No such file or directory (os error 2)"},
      {dir.file("full.flac"),
       "Failed to write audio output " + dir.file("full.flac") + ": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    LogCapture logs;
    WorkerProbe probe;
    set_dictation_grpc_worker_task(probe.task());
    RecorderQueue none;
    SessionRun run(start_of(wav, c.output), none.factory());
    auto result = run.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_THAT(run.states(), ElementsAre("recording", error_state(c.error)));

    const auto messages = probe.snapshot();
    const std::size_t frames = run.of_kind("mic_chunk").size();
    EXPECT_EQ(frames, 7u) << "the dictation stopped with its file";
    ASSERT_EQ(messages.size(), frames + 1);
    for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(audio_of(messages[i]).sequence_id, i);
    EXPECT_TRUE(is_end(messages.back()));

    const auto failed = logs.records("Dictation audio writer failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("ERROR "), std::string::npos);
    EXPECT_NE(failed[0].find("path=\"" + c.output + "\" error=" + c.error), std::string::npos) << failed[0];
    EXPECT_EQ(logs.records("Failed to run dictation session").size(), 1u);
  }
}

TEST_F(DictationSessionTest, AnOutputAnotherSessionWritesOrItsOwnInputIsRefusedBeforeAnythingStarts) {
  TempDir dir;
  const std::string wav = dir.file("in.wav");
  write_wav(wav, sweep(8192, 16000), 1, 16000);
  const auto input_bytes = read_bytes(wav);
  std::filesystem::create_directories(dir.path() / "ckpt");
  // A recording that writes its checkpoint folder and an output file.
  auto recording = claim_files({.session_id = "rec",
                                .checkpoint_folder = file_identity(dir.file("ckpt")),
                                .audio_output = file_identity(dir.file("rec.flac"))});
  ASSERT_TRUE(recording.has_value());

  struct Case {
    const char* name;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"the recording's output, spelt otherwise", dir.file("ckpt/../rec.flac"),
       "Audio file " + dir.file("rec.flac") + " is being written by session rec"},
      {"the recording's checkpoint audio", dir.file("ckpt/audio.flac"),
       "Audio file " + dir.file("ckpt/audio.flac") + " is being written by session rec"},
      {"its own input", dir.file("./in.wav"), "Audio output " + wav + " is the audio input of this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProbe probe;
    expect_wav_dictation_fails(probe, wav, c.output, c.error);
    std::lock_guard lk(probe.mu);
    EXPECT_FALSE(probe.settings.has_value()) << "a refused session started its worker";
  }
  EXPECT_EQ(read_bytes(wav), input_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "rec.flac"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ckpt" / "audio.flac"));

  // A running dictation holds its output the same way, until it ends.
  WorkerProbe probe;
  set_dictation_grpc_worker_task(probe.task());
  LogCapture log;
  const std::string out = dir.file("out.wav");
  RecorderQueue recorders;
  recorders.push(std::make_unique<ScriptedRecorder>(std::deque<ChunkRead>{}, 16000));
  SessionRun run(start_of(std::nullopt, out), recorders.factory());
  ASSERT_TRUE(eventually([&] { return log.records("Successfully initialized MicrophoneRecorder").size() == 1; }, 30s));
  auto during = claim_files({.session_id = "other", .audio_output = file_identity(out)});
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message(), "Audio file " + out + " is being written by session ds");
  run.send(SessionCommand::stop());
  ASSERT_TRUE(run.result().has_value());
  EXPECT_TRUE(claim_files({.session_id = "other", .audio_output = file_identity(out)}).has_value())
      << "an ended dictation still holds its output";
}
