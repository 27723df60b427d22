// The offline meeting worker against the fake service: a whole upload and
// its polling, the progress figures, the poll waits, every failure, an early
// job id, back-pressure and a session that goes away.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "meeting/grpc_worker/offline.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "support/log_capture.hpp"
#include "support/worker_events.hpp"
#include "support/wait.hpp"
#include "tarvex_voice/fake_offline.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::fake_voice;
using namespace tarvex::voice_test;
using testkit::eventually;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const Json kNull = nullptr;

MeetingWorkerMessage audio(std::uint64_t id, std::size_t bytes = 4) {
  std::vector<std::uint8_t> mic(bytes), sys(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    mic[i] = static_cast<std::uint8_t>(id + i);
    sys[i] = static_cast<std::uint8_t>(200 - id - i);
  }
  return MeetingWorkerAudio{std::move(mic), std::move(sys), id};
}

std::vector<MeetingWorkerMessage> chunks_then_end(std::uint64_t n, std::size_t bytes = 4) {
  std::vector<MeetingWorkerMessage> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(audio(i, bytes));
  out.push_back(MeetingWorkerEndOfStream{});
  return out;
}

pb::GetOfflineMeetingJobResponse finished_job(std::optional<double> progress = std::nullopt) {
  auto r = job_response(3, progress, true);
  auto* state = r.mutable_state();
  state->set_audio_time(0.384);
  state->set_sequence_id(2);
  auto* t = state->add_transcripts();
  t->set_uuid("seg-1");
  t->set_text("hello there");
  t->set_start_time(0.1);
  t->set_end_time(0.3);
  t->set_speaker("spk-1");
  t->set_is_final(true);
  t->set_track(pb::TRANSCRIPT_TRACK_MICROPHONE);
  return r;
}

// A thread that sends the session's messages the way a replay does (each
// send may wait for room), then drops its sender.
class Producer {
 public:
  ~Producer() { join(); }
  // `pause`, when given, runs before the message at `pause_at` is sent.
  void start(Sender<MeetingWorkerMessage> sender, std::vector<MeetingWorkerMessage> messages,
             std::size_t pause_at = 0, std::function<void()> pause = {}) {
    thread_ = std::thread([this, sender = std::move(sender), messages = std::move(messages), pause_at,
                           pause = std::move(pause)]() mutable {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (pause && i == pause_at) pause();
        auto& m = messages[i];
        if (sender.send(std::move(m))) ++sent_;
        else ++refused_;
        ++attempted_;
      }
      sender.reset();
      done_ = true;
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t attempted() const { return attempted_; }
  std::size_t sent() const { return sent_; }
  bool done() const { return done_; }

 private:
  std::thread thread_;
  std::atomic<std::size_t> attempted_{0}, sent_{0}, refused_{0};
  std::atomic<bool> done_{false};
};

// Stands in for the submit task around the real one, to bring about what
// the fake alone cannot: a task that throws, a request stream refused from
// the start, a task whose end comes late.
struct SubmitSeam {
  enum class Kind { CloseFirst, ThrowAtOnce, ThrowAfterAnswer, LateEnd, LateThrow } kind;
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);

  // Not a coroutine itself: what it does before returning happens before
  // the worker queues its first request.
  OfflineSubmitTask task() const {
    return [kind = kind, answered = answered](std::shared_ptr<voice::VoiceCall> call) {
      if (kind == Kind::CloseFirst) call->close_send();
      return body(kind, answered, std::move(call));
    };
  }

  static asio::awaitable<SubmitResult> body(Kind kind, std::shared_ptr<std::atomic<bool>> answered,
                                            std::shared_ptr<voice::VoiceCall> call) {
    if (kind == Kind::ThrowAtOnce) throw std::runtime_error("boom");
    SubmitResult result = co_await offline_meeting_submit_task(call);
    *answered = true;
    if (kind == Kind::LateEnd || kind == Kind::LateThrow) {
      // Long enough for the test's next message to meet the closed call first.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (kind == Kind::ThrowAfterAnswer || kind == Kind::LateThrow) throw std::runtime_error("boom");
    co_return result;
  }
};

class OfflineWorker : public testkit::StreamingWorkerTest<MeetingWorkerMessage> {
 protected:
  OfflineWorker() : StreamingWorkerTest("meeting_state_update", 10s) {}
  void TearDown() override {
    producer_.join();
    set_offline_submit_task({});
    StreamingWorkerTest::TearDown();
  }

  MeetingWorkerSettings settings(std::optional<std::uint64_t> expected_chunks = std::nullopt) {
    MeetingWorkerSettings s;
    s.expected_chunks = expected_chunks;
    s.grpc_url = fake_.url();
    s.token = "tok-1";
    s.session_id = "off-1";
    s.user_id = "user-1";
    s.user_people_id = "people-1";
    s.languages = std::vector<std::string>{"en", "de"};
    s.hot_words = std::vector<std::string>{"Tarvex"};
    s.otel_carrier = {{"traceparent", "00-abc"}, {"tracestate", "x=1"}};
    s.offline = true;
    return s;
  }

  void start(MeetingWorkerSettings s) {
    auto w = spawn_transcript_grpc_worker(std::move(s), new_events());
    ASSERT_TRUE(w) << w.error().message();
    worker_ = std::move(*w);
  }

  // The session side from a producer thread; the fixture keeps no sender,
  // so the channel closes when the producer is done.
  void produce(std::vector<MeetingWorkerMessage> messages, std::size_t pause_at = 0,
               std::function<void()> pause = {}) {
    producer_.start(std::move(worker_->sender), std::move(messages), pause_at, std::move(pause));
  }

  VoiceEnv env_{{"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "10"}};
  FakeVoice fake_;
  Producer producer_;
};

Json event(const std::string& status, Json state = nullptr, Json error = nullptr, Json upload = nullptr,
           Json job_status = nullptr, Json job_progress = nullptr) {
  return {{"session_id", "off-1"},   {"status", status},         {"state", state},
          {"error", error},          {"upload_progress", upload}, {"offline_job_status", job_status},
          {"offline_job_progress", job_progress}};
}

TEST_F(OfflineWorker, AWholeUploadThenPollingToTheFinishedTranscript) {
  // Answered once the request stream is closed, so that the fake sees how.
  fake_.script("SubmitOfflineMeeting", submit_answers(at_half_close(), "job-7"));
  script_job_answers(fake_, {job_response(1), job_response(2, 0.4), finished_job()});
  auto s = settings(3);
  // Seeded people send nothing by themselves.
  s.people = std::vector<TranscriptPerson>{{"Ann", "p-ann", std::nullopt, std::nullopt, std::nullopt}};
  start(std::move(s));
  produce(chunks_then_end(3));
  const auto events = all_events();
  const Json snapshot = Json::parse(R"({"audio_time":0.384,"sequence_id":2,"transcripts":[
      {"uuid":"seg-1","text":"hello there","start_time":0.1,"end_time":0.3,"speaker":"spk-1","people":null,
       "is_final":true,"track":"microphone"}]})");
  EXPECT_EQ(events, (std::vector<Json>{
                        event("connecting"),
                        event("streaming", kNull, kNull, 0.0),
                        event("streaming", kNull, kNull, 33.0),
                        event("streaming", kNull, kNull, 66.0),
                        event("streaming", kNull, kNull, 100.0),
                        event("waiting"),
                        event("waiting", kNull, kNull, kNull, "queued"),
                        event("waiting", kNull, kNull, kNull, "running", 40.0),
                        event("waiting", kNull, kNull, kNull, "succeeded"),
                        event("completed", snapshot, kNull, kNull, "succeeded", 100.0),
                    }));

  auto submits = fake_.calls("SubmitOfflineMeeting");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].metadata_values("token"), std::vector<std::string>{"tok-1"});
  EXPECT_EQ(stream_end(submits[0]), "half-closed");
  const auto rs = meeting_requests(submits[0]);
  ASSERT_EQ(request_kinds(rs), "SAAAE");
  const auto& start = rs[0].start();
  EXPECT_EQ(start.session_id(), "off-1");
  EXPECT_EQ(start.user_id(), "user-1");
  EXPECT_EQ(start.user_people_id(), "people-1");
  EXPECT_FALSE(start.resume());
  EXPECT_EQ(std::vector<std::string>(start.languages().begin(), start.languages().end()),
            (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(std::vector<std::string>(start.hot_words().begin(), start.hot_words().end()),
            std::vector<std::string>{"Tarvex"});
  ASSERT_TRUE(start.has_otel_carrier());
  EXPECT_EQ(start.otel_carrier().fields().at("traceparent").string_value(), "00-abc");
  EXPECT_EQ(start.otel_carrier().fields().at("tracestate").string_value(), "x=1");
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const MeetingWorkerMessage message = audio(i);
    const auto& sent = std::get<MeetingWorkerAudio>(message);
    const auto& chunk = rs[1 + i].audio_chunk();
    EXPECT_EQ(chunk.sequence_id(), i);
    EXPECT_EQ(chunk.mic_audio(), std::string(sent.mic_pcm.begin(), sent.mic_pcm.end()));
    EXPECT_EQ(chunk.sys_audio(), std::string(sent.system_pcm.begin(), sent.system_pcm.end()));
  }
  const auto polls = job_polls(fake_);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.job_id, "job-7");
    EXPECT_EQ(p.tokens, std::vector<std::string>{"tok-1"});
  }
}

TEST(OfflineFigures, UploadPercentage) {
  struct Case {
    std::uint64_t sent, total, percent;
  } cases[] = {
      {0, 0, 0},    {5, 0, 0},      {0, 3, 0},       {1, 3, 33},       {2, 3, 66},     {3, 3, 100},
      {4, 3, 100},  {9, 1000, 0},   {10, 1000, 1},   {999, 1000, 99},  {UINT64_MAX, 1, 100},
      {UINT64_MAX, UINT64_MAX, 1},  // the product saturates before the division
  };
  for (const auto& c : cases) EXPECT_EQ(upload_percentage(c.sent, c.total), c.percent) << c.sent << "/" << c.total;
}

TEST(OfflineFigures, JobProgressAndStatus) {
  struct Case {
    const char* name;
    std::optional<double> progress, processed, total;
    std::optional<double> expected;
  } cases[] = {
      {"share", 0.5, {}, {}, 50.0},
      {"percent", 50.0, {}, {}, 50.0},
      {"whole share", 1.0, {}, {}, 100.0},
      {"negative", -3.0, {}, {}, 0.0},
      {"above 100", 250.0, {}, {}, 100.0},
      {"seconds", {}, 30.0, 120.0, 25.0},
      {"progress wins", 0.1, 30.0, 120.0, 10.0},
      {"total 0", {}, 30.0, 0.0, std::nullopt},
      {"processed only", {}, 30.0, {}, std::nullopt},
      {"nothing", {}, {}, {}, std::nullopt},
      {"NaN", std::nan(""), {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::GetOfflineMeetingJobResponse job;
    if (c.progress) job.set_progress(*c.progress);
    if (c.processed) job.set_audio_seconds_processed(*c.processed);
    if (c.total) job.set_audio_seconds_total(*c.total);
    EXPECT_EQ(offline_job_progress(job), c.expected);
  }
  const std::pair<int, OfflineJobStatus> statuses[] = {
      {0, OfflineJobStatus::Unspecified}, {1, OfflineJobStatus::Queued},     {2, OfflineJobStatus::Running},
      {3, OfflineJobStatus::Succeeded},   {4, OfflineJobStatus::Failed},     {5, OfflineJobStatus::Canceled},
      {9, OfflineJobStatus::Unspecified}, {-1, OfflineJobStatus::Unspecified},
  };
  for (const auto& [wire, status] : statuses) EXPECT_EQ(offline_job_status(job_response(wire)), status) << wire;
}

TEST_F(OfflineWorker, UploadProgressEventsFollowTheAnnouncedTotal) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expected;
    std::uint64_t chunks;
    std::vector<double> progress;  // of the "streaming" events, in order
  } cases[] = {
      {"none announced", std::nullopt, 5, {0}},
      {"three", 3, 3, {0, 33, 66, 100}},
      {"a thousand", 1000, 20, {0, 1, 2, 100}},
      {"more than announced", 3, 6, {0, 33, 66, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "job"));
    script_job_answers(fake_, {finished_job()});
    start(settings(c.expected));
    produce(chunks_then_end(c.chunks));
    std::vector<double> progress;
    for (const auto& e : all_events())
      if (e["status"] == "streaming") progress.push_back(e["upload_progress"].get<double>());
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(events_.back()["status"], "completed");
    producer_.join();
    ASSERT_TRUE(join(10s));
  }
}

TEST_F(OfflineWorker, PollWaitsDoubleUpToTheMaximumAndTheTimeoutEndsPolling) {
  struct Case {
    const char* name;
    const char* interval;
    const char* max_interval;
    const char* timeout;
    std::vector<JobAnswer> answers;
    std::vector<std::chrono::milliseconds> gaps;  // at least, before each poll
    std::vector<std::string> job_statuses;        // of the polls' "waiting" events
    Json last;
  } cases[] = {
      {"50 up to 200",
       "50",
       "200",
       nullptr,
       {job_response(9), job_response(1), job_response(2), job_response(2), finished_job()},
       {50ms, 100ms, 200ms, 200ms, 200ms},
       {"unspecified", "queued", "running", "running", "succeeded"},
       "completed"},
      {"500 above a maximum of 200",
       "500",
       "200",
       nullptr,
       {job_response(2), finished_job()},
       {500ms, 200ms},
       {"running", "succeeded"},
       "completed"},
      {"timeout", "50", "200", "1", {}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceEnv env({{"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", c.interval},
                  {"TARVEX_VOICE_OFFLINE_POLL_MAX_INTERVAL_MS", c.max_interval},
                  {"TARVEX_VOICE_OFFLINE_POLL_TIMEOUT_SECONDS", c.timeout}});
    test_support::LogCapture logs;
    fake_.clear_journal();
    fake_.script("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "job"));
    script_job_answers(fake_, c.answers, job_response(2));
    start(settings());
    produce(chunks_then_end(1));
    const auto events = all_events();
    const auto polls = job_polls(fake_);
    if (c.timeout) {
      EXPECT_EQ(events.back(),
                event("error", kNull, "Offline meeting job poll timed out after 1s", kNull, "unspecified"));
      EXPECT_GE(polls.size(), 3u) << "1 s of polls 50, 100, 200, 200 ... ms apart";
      EXPECT_TRUE(logs.records("SubmitOfflineMeeting failed").empty()) << "polling failures are not logged";
    } else {
      EXPECT_EQ(events.back()["status"], c.last);
      std::vector<std::string> job_statuses;
      for (const auto& e : events)
        if (e["status"] == "waiting" && !e["offline_job_status"].is_null()) job_statuses.push_back(e["offline_job_status"]);
      EXPECT_EQ(job_statuses, c.job_statuses);
      ASSERT_EQ(polls.size(), c.gaps.size());
      // Each poll comes after the answer before it, which the fake gave
      // after reading its request.
      const auto requests = fake_.calls("SubmitOfflineMeeting").at(0).requests;
      auto previous = requests.back().at;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(polls[i].at - previous, c.gaps[i]);
        ASSERT_TRUE(polls[i].request_at);
        previous = *polls[i].request_at;
      }
    }
    producer_.join();
    ASSERT_TRUE(join(10s));
  }
}

TEST_F(OfflineWorker, EveryFailureEndsTheWorkerWithItsText) {
  using Kind = SubmitSeam::Kind;
  enum class Session { Nothing, EndOfStream, ChunkAndEnd, Close, ConfigAfterAnswer, AudioAfterAnswer, EndAfterAnswer };
  const auto unavailable = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
  struct Case {
    const char* name;
    std::optional<Script> submit;
    std::vector<JobAnswer> jobs;
    Session session;
    std::string error;
    Json job_status = nullptr;
    Json job_progress = nullptr;
    bool logged = true;
    std::optional<Kind> seam = std::nullopt;
    std::string token = "tok-1";
    std::optional<std::string> url = std::nullopt;
    std::string stream_end = "";  // how the fake saw the upload end, when it matters
    const char* poll_timeout = nullptr;
  };
  const std::vector<Case> cases = {
      {"connect", std::nullopt, {}, Session::Nothing, "Failed to connect Tarvex Voice gRPC: ", kNull, kNull, false,
       std::nullopt, "tok-1", "http://127.0.0.1:" + std::to_string(refused_port())},
      {"token refused", std::nullopt, {}, Session::Nothing,
       "Invalid Tarvex Voice token: Invalid JWT token for gRPC metadata", kNull, kNull, true, std::nullopt,
       "bad\ntoken"},
      {"start refused", submit_answers(at_end_of_stream(), "j"), {}, Session::Nothing,
       "Failed to send offline meeting start: request stream closed", kNull, kNull, true, Kind::CloseFirst},
      {"status early", submit_fails(after_requests(1), unavailable), {}, Session::Nothing,
       "SubmitOfflineMeeting failed early: UNAVAILABLE: busy"},
      {"task fails early", Script().hold(), {}, Session::Nothing, "Offline meeting submit task failed early: boom", kNull,
       kNull, true, Kind::ThrowAtOnce},
      {"empty job id early", submit_answers(after_requests(1), ""), {}, Session::Nothing,
       "SubmitOfflineMeeting completed early with empty job_id"},
      {"session gone", Script().hold(), {}, Session::Close, "Meeting command channel closed before end_of_stream", kNull,
       kNull, true, std::nullopt, "tok-1", std::nullopt, "cancelled"},
      {"config refused", submit_fails(after_requests(1), unavailable), {}, Session::ConfigAfterAnswer,
       "Failed to send offline config_stream: request stream closed; SubmitOfflineMeeting status: UNAVAILABLE: busy",
       kNull, kNull, true, Kind::LateEnd},
      {"audio refused", submit_answers(after_requests(1), ""), {}, Session::AudioAfterAnswer,
       "Failed to send offline audio_chunk: request stream closed; SubmitOfflineMeeting finished unexpectedly", kNull,
       kNull, true, Kind::LateEnd},
      {"end refused", submit_answers(after_requests(1), "j"), {}, Session::EndAfterAnswer,
       "Failed to send offline end_of_stream: request stream closed; SubmitOfflineMeeting join error: boom", kNull,
       kNull, true, Kind::LateThrow},
      {"status after the end", submit_fails(at_end_of_stream(), grpc::Status(grpc::StatusCode::INTERNAL, "bad")), {},
       Session::ChunkAndEnd, "SubmitOfflineMeeting failed: INTERNAL: bad"},
      {"task fails after the end", submit_answers(at_end_of_stream(), "j"), {}, Session::EndOfStream,
       "Offline meeting submit task failed: boom", kNull, kNull, true, Kind::ThrowAfterAnswer},
      {"empty job id", submit_answers(at_end_of_stream(), ""), {}, Session::EndOfStream,
       "SubmitOfflineMeeting returned empty job_id"},
      // The same bound for the answer to the whole upload.
      {"upload never answered", Script().hold(), {}, Session::ChunkAndEnd, "SubmitOfflineMeeting did not answer within 1s",
       kNull, kNull, true, std::nullopt, "tok-1", std::nullopt, "half-closed", "1"},
      {"poll call fails", submit_answers(at_end_of_stream(), "j"),
       {job_response(2, 0.3), grpc::Status(grpc::StatusCode::NOT_FOUND, "no job")}, Session::EndOfStream,
       "GetOfflineMeetingJob failed: NOT_FOUND: no job", "unspecified", kNull, false},
      {"succeeded without state", submit_answers(at_end_of_stream(), "j"), {job_response(3, 0.7)}, Session::EndOfStream,
       "Offline meeting job succeeded but missing state", "failed", 70.0, false},
      {"failed with a message",
       submit_answers(at_end_of_stream(), "j"),
       {[] {
         auto r = job_response(4, 0.2);
         r.set_error_message("bad audio");
         return r;
       }()},
       Session::EndOfStream, "bad audio", "failed", 20.0, false},
      {"failed", submit_answers(at_end_of_stream(), "j"), {job_response(4)}, Session::EndOfStream,
       "Offline meeting job failed", "failed", kNull, false},
      {"canceled", submit_answers(at_end_of_stream(), "j"), {job_response(5, 55.0)}, Session::EndOfStream,
       "Offline meeting job canceled", "canceled", 55.0, false},
      // Bounded by the poll timeout, or a silent service would hold the worker for ever.
      {"poll never answered", submit_answers(at_end_of_stream(), "j"), {}, Session::EndOfStream,
       "GetOfflineMeetingJob failed: DEADLINE_EXCEEDED: Deadline Exceeded", "unspecified", kNull, false, std::nullopt,
       "tok-1", std::nullopt, "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceEnv env({{"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "10"}, {"TARVEX_VOICE_OFFLINE_POLL_TIMEOUT_SECONDS", c.poll_timeout}});
    test_support::LogCapture logs;
    fake_.clear_journal();
    // A default rather than a queued script: a call cancelled before the
    // fake saw it would leave a queued one to the next case.
    fake_.set_default("SubmitOfflineMeeting", c.submit.value_or(Script::held()));
    script_job_answers(fake_, c.jobs);
    SubmitSeam seam{c.seam.value_or(Kind::LateEnd)};
    if (c.seam) set_offline_submit_task(seam.task());
    auto s = settings(1);
    s.token = c.token;
    if (c.url) s.grpc_url = *c.url;
    start(std::move(s));
    switch (c.session) {
      case Session::Nothing: break;
      case Session::EndOfStream: produce({MeetingWorkerEndOfStream{}}); break;
      case Session::ChunkAndEnd: produce(chunks_then_end(1)); break;
      case Session::Close: produce({}); break;
      case Session::ConfigAfterAnswer:
      case Session::AudioAfterAnswer:
      case Session::EndAfterAnswer: {
        ASSERT_TRUE(eventually([&] { return seam.answered->load(); }));
        MeetingWorkerMessage m = MeetingWorkerEndOfStream{};
        if (c.session == Session::AudioAfterAnswer) m = audio(0);
        if (c.session == Session::ConfigAfterAnswer)
          m = MeetingWorkerConfigUpdate{std::nullopt, std::vector<TranscriptSpeakerCue>{{"p-1", {1.0}}}};
        produce({std::move(m)});
        break;
      }
    }
    const auto events = all_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), event("connecting"));
    const Json& last = events.back();
    EXPECT_EQ(last["status"], "error");
    if (c.url) {
      EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.error)) << last;
      EXPECT_EQ(events.size(), 2u);
    } else {
      EXPECT_EQ(last, event("error", kNull, c.error, kNull, c.job_status, c.job_progress));
    }
    const auto logged = logs.records("SubmitOfflineMeeting failed");
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(logged[0].starts_with("ERROR ")) << logged[0];
      EXPECT_NE(logged[0].find("session_id=\"off-1\" error=" + c.error), std::string::npos) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty()) << logged.front();
    }
    producer_.join();
    ASSERT_TRUE(join(10s));
    if (!c.stream_end.empty()) {
      auto submits = fake_.wait_for_calls("SubmitOfflineMeeting", 1);
      ASSERT_TRUE(fake_.wait_for([&](const std::vector<CallRecord>& calls) {
        for (const auto& call : calls)
          if (call.short_method() == "SubmitOfflineMeeting" && call.ended) return true;
        return false;
      }));
      EXPECT_EQ(stream_end(fake_.calls("SubmitOfflineMeeting").at(0)), c.stream_end);
    }
    set_offline_submit_task({});
  }
}

TEST_F(OfflineWorker, AnEarlyJobIdStartsPollingAndLetsTheSessionRunOn) {
  fake_.script("SubmitOfflineMeeting", submit_answers(after_chunk(4), "job-early"));
  // Polling goes on until the producer is through.
  script_job_answers(fake_, {}, job_response(2));
  start(settings(1000));
  // The rest of the meeting comes once the service has answered: far more
  // than the bounded stages hold.
  produce(chunks_then_end(999, 4096), 5, [&] {
    (void)fake_.wait_for([](const std::vector<CallRecord>& calls) { return !calls.empty() && calls[0].status; });
  });
  const bool through = eventually([&] { return producer_.done(); }, 10s);
  EXPECT_TRUE(wait_event([](const Json& e) { return e["status"] == "waiting"; }));
  for (const auto& e : events_) EXPECT_NE(e["status"], "completed") << "the worker was still polling";
  // Ends the polling (and with it a producer that was held up).
  fake_.script("GetOfflineMeetingJob", Script::answer(finished_job()));
  const auto events = all_events();
  EXPECT_TRUE(through) << "the producer was held up until the worker ended";
  producer_.join();
  EXPECT_EQ(producer_.attempted(), 1000u);
  EXPECT_LT(producer_.sent(), 1000u) << "the released queue refuses what comes after the job id";
  EXPECT_EQ(events.back()["status"], "completed");
  for (const auto& e : events) {
    if (e["status"] != "waiting") continue;
    EXPECT_FALSE(e["offline_job_status"].is_null()) << "no waiting for the job id: " << e;
  }
  const auto polls = job_polls(fake_);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.front().job_id, "job-early");
  const auto rs = meeting_requests(fake_.calls("SubmitOfflineMeeting").at(0));
  EXPECT_EQ(request_kinds(rs).substr(0, 6), "SAAAAA");
}

TEST_F(OfflineWorker, ARequestRefusedAfterAnEarlyJobIdStillPollsThatJob) {
  test_support::LogCapture logs;
  fake_.script("SubmitOfflineMeeting", submit_answers(after_requests(1), "job-late"));
  script_job_answers(fake_, {finished_job(0.9)});
  SubmitSeam seam{SubmitSeam::Kind::LateEnd};
  set_offline_submit_task(seam.task());
  start(settings());
  ASSERT_TRUE(eventually([&] { return seam.answered->load(); }));
  produce(chunks_then_end(2));
  const auto events = all_events();
  EXPECT_EQ(events.back(), event("completed", events.back()["state"], kNull, kNull, "succeeded", 90.0));
  EXPECT_TRUE(logs.records("SubmitOfflineMeeting failed").empty());
  EXPECT_EQ(job_polls(fake_).at(0).job_id, "job-late");
}

TEST_F(OfflineWorker, AServiceThatStopsReadingHoldsTheSessionBack) {
  constexpr std::uint64_t kChunks = 1000;
  fake_.script("SubmitOfflineMeeting", submit_pausing(5, 3000ms, "job-slow"));
  script_job_answers(fake_, {finished_job()});
  start(settings(kChunks));
  produce(chunks_then_end(kChunks, 4096));
  ASSERT_TRUE(fake_.wait_for([](const std::vector<CallRecord>& calls) {
    return !calls.empty() && calls[0].requests.size() >= 5;
  }));
  // While the fake reads nothing the producer comes to a halt: it can fill
  // the bounded stages (128 + 256 messages, 256 requests and the transport's
  // window) but no more.
  std::size_t before = 0;
  ASSERT_TRUE(eventually(
      [&] {
        before = producer_.attempted();
        std::this_thread::sleep_for(200ms);
        return producer_.attempted() == before;
      },
      10s));
  const auto paused = fake_.calls("SubmitOfflineMeeting").at(0).requests.size();
  EXPECT_EQ(paused, 5u) << "the fake was still paused";
  EXPECT_FALSE(producer_.done());
  EXPECT_LT(before, 900u);
  EXPECT_GE(before, 128u + 256u) << "both bounded stages fill before the producer waits";

  EXPECT_EQ(all_events().back()["status"], "completed");
  EXPECT_TRUE(producer_.done());
  const auto rs = meeting_requests(fake_.calls("SubmitOfflineMeeting").at(0));
  ASSERT_EQ(rs.size(), kChunks + 2);
  for (std::uint64_t i = 0; i < kChunks; ++i) ASSERT_EQ(rs[1 + i].audio_chunk().sequence_id(), i);
  EXPECT_TRUE(rs.back().has_end_of_stream());
}

}  // namespace
