// The dictation worker against the fake service: a whole dictation, its
// result's forms, resuming after a reconnection with the unacknowledged
// frames, the outcomes that end the worker or reconnect it, connecting to a
// closed port, and a session that goes without EndOfStream.
#include <gtest/gtest.h>

#include <random>

#include "dictation/worker_fixture.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using namespace tarvex::dictation_test;
using fake_voice::Script;
namespace dictation = fake_voice::dictation;
using dictation::Segment;

namespace {

using DictationStream = DictationWorkerTest;

Json entry(const std::string& uuid, const std::string& text, double start, double end) {
  return {{"uuid", uuid},         {"text", text},         {"start_time", start}, {"end_time", end},
          {"speaker", nullptr},   {"people", nullptr},    {"is_final", false},   {"track", "unspecified"}};
}

TEST_F(DictationStream, OneSessionFromConnectingToCompleted) {
  fake_.script("StreamDictation",
               Script()
                   .after_calls("Ping", 1)
                   .send(dictation::init(-1, 0.5, {{"b", "world", 2, 3}, {"a", "hello", 1, 2}}))
                   .on_request(dictation::audio(1))
                   .send(dictation::empty_response())
                   .send(dictation::delta(1, 1.0, {{"c", "again", 4, 5}}))
                   .on_end_of_stream()
                   .send(dictation::delta(std::nullopt, 2.0, {}, {"a"}))
                   .send(dictation::result_text("hello world", 9.0))
                   .hold());
  start();
  ASSERT_TRUE(wait_status("recording"));
  send(frame(0));
  send(frame(1));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "recording" && e["state"]["sequence_id"] == 1; }));
  end();
  auto events = all_events();
  ASSERT_EQ(events.size(), 6u) << Json(events).dump();
  EXPECT_EQ(events[0], Json({{"session_id", "d1"},
                             {"status", "connecting"},
                             {"state", nullptr},
                             {"result_text", nullptr},
                             {"error", nullptr}}));
  EXPECT_EQ(events[1], Json({{"session_id", "d1"},
                             {"status", "recording"},
                             {"state",
                              {{"audio_time", 0.5},
                               {"sequence_id", -1},
                               {"transcripts", {entry("a", "hello", 1, 2), entry("b", "world", 2, 3)}}}},
                             {"result_text", nullptr},
                             {"error", nullptr}}));
  // The empty response sent nothing.
  EXPECT_EQ(events[2]["status"], "recording");
  EXPECT_EQ(events[2]["state"]["audio_time"], 1.0);
  EXPECT_EQ(events[2]["state"]["transcripts"].size(), 3u);
  EXPECT_EQ(events[3], Json({{"session_id", "d1"},
                             {"status", "waiting"},
                             {"state", nullptr},
                             {"result_text", nullptr},
                             {"error", nullptr}}));
  EXPECT_EQ(events[4]["status"], "waiting");
  EXPECT_EQ(events[4]["state"]["audio_time"], 2.0);
  EXPECT_EQ(events[4]["state"]["sequence_id"], 1);
  EXPECT_EQ(events[4]["state"]["transcripts"], Json({entry("b", "world", 2, 3), entry("c", "again", 4, 5)}));
  // The view's snapshot, not the result's audio time.
  EXPECT_EQ(events[5], Json({{"session_id", "d1"},
                             {"status", "completed"},
                             {"state", events[4]["state"]},
                             {"result_text", "hello world"},
                             {"error", nullptr}}));

  auto rs = dictation::requests(streams(1).at(0));
  EXPECT_EQ(dictation::kinds(rs), "SAAE");
  EXPECT_EQ(rs[1].audio_chunk().audio(), frame_bytes(0));
  EXPECT_EQ(rs[2].audio_chunk().audio(), frame_bytes(1));
  EXPECT_EQ(rs[2].audio_chunk().sequence_id(), 1u);
}

TEST_F(DictationStream, TheResultTextComesFromEitherFormOrIsNull) {
  struct Case {
    pb::DictationResponse result;
    Json text;
  };
  const Case cases[] = {
      {dictation::result_text("typed"), "typed"},
      {dictation::result_edited_text("edited"), "edited"},
      {dictation::result_without_content(), nullptr},
  };
  for (const auto& c : cases) {
    fake_.script("StreamDictation",
                 Script().on_request_of("start").send(dictation::init(4, 1.5)).on_end_of_stream().send(c.result).hold());
    start();
    ASSERT_TRUE(wait_status("recording"));
    end();
    auto events = all_events();
    ASSERT_EQ(events.back()["status"], "completed");
    EXPECT_EQ(events.back()["result_text"], c.text);
    EXPECT_EQ(events.back()["state"]["sequence_id"], 4);
    ASSERT_TRUE(join(15s));
  }
}

// Stream 1 takes frames 0 to 5, acknowledges 2 and ends; frames 6, 7 and the
// end come while stream 2 waits for its init, which acknowledges 2.
class DictationResume : public DictationWorkerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DictationResume, TheNextStreamResendsWhatWasNotAcknowledgedThenTheEnd) {
  const char* buffer = GetParam();
  voice_test::VoiceEnv env({{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"},
                            {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", buffer}});
  test_support::LogCapture logs;
  fake_.script("StreamDictation", Script()
                                      .on_request_of("start")
                                      .send(dictation::init(-1))
                                      .on_request(dictation::audio(5))
                                      .send(dictation::delta(2, 0.3))
                                      .finish());
  fake_.script("StreamDictation", Script()
                                      .on_signal("init")
                                      .send(dictation::init(2, 0.3))
                                      .on_end_of_stream()
                                      .send(dictation::result_text("done"))
                                      .hold());
  start();
  for (std::uint64_t i = 0; i < 6; ++i) send(frame(i));
  auto reconnecting = wait_reconnect();
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->at("error"), "StreamDictation closed by server");
  send(frame(6));
  send(frame(7));
  end();
  send(frame(8));  // after the end: never sent
  ASSERT_TRUE(wait_status("waiting"));
  const auto signalled = std::chrono::steady_clock::now();
  fake_.signal("init");
  EXPECT_EQ(statuses().back(), "completed");
  EXPECT_EQ(events_.back()["result_text"], "done");

  auto calls = streams(2);
  ASSERT_EQ(calls.size(), 2u);
  auto first = dictation::requests(calls[0]);
  EXPECT_EQ(dictation::audio_ids(first), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  auto second = dictation::requests(calls[1]);
  const std::vector<std::uint64_t> resent =
      buffer ? std::vector<std::uint64_t>{5, 6, 7} : std::vector<std::uint64_t>{3, 4, 5, 6, 7};
  EXPECT_EQ(dictation::kinds(second), "S" + std::string(resent.size(), 'A') + "E");
  EXPECT_TRUE(second[0].start().resume());
  EXPECT_EQ(dictation::audio_ids(second), resent);
  EXPECT_EQ(second[1].audio_chunk().audio(), frame_bytes(resent[0]));
  // Held back until the init came.
  for (std::size_t i = 1; i < calls[1].requests.size(); ++i) EXPECT_GE(calls[1].requests[i].at, signalled);

  auto warns = logs.records("Tarvex Voice gRPC disconnected; reconnecting");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("WARN"), std::string::npos);
  EXPECT_NE(warns[0].find("session_id=\"d1\""), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("reason=StreamDictation closed by server"), std::string::npos) << warns[0];
}

INSTANTIATE_TEST_SUITE_P(Buffer, DictationResume, ::testing::Values(nullptr, "3"),
                         [](const auto& info) { return std::string(info.param ? "Of3" : "Default"); });

// Nothing to resume on the next stream: the frames of the first go out again
// at once, the new ones after them, and a service that answers only once it
// has audio gets it.
TEST_F(DictationStream, FramesOfAStreamThatDroppedBeforeAnyInitAreResentAtOnce) {
  fake_.script("StreamDictation", Script()
                                      .on_request(dictation::audio(1))
                                      .finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "before init")));
  fake_.script("StreamDictation", Script()
                                      .on_request_of("audio_chunk")
                                      .send(dictation::init(0))
                                      .on_end_of_stream()
                                      .send(dictation::result_text("all of it"))
                                      .hold());
  start();
  send(frame(0));
  send(frame(1));
  auto reconnecting = wait_reconnect();
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->at("error"), "StreamDictation recv error: UNAVAILABLE: before init");
  send(frame(2));
  // The init acknowledges frame 0.
  ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "recording" && e["state"]["sequence_id"] == 0; }));
  send(frame(3));
  end();
  EXPECT_EQ(statuses().back(), "completed");
  EXPECT_EQ(events_.back()["result_text"], "all of it");

  auto calls = streams(2);
  auto first = dictation::requests(calls.at(0));
  EXPECT_EQ(dictation::kinds(first), "SAA");  // sent at once: no init was pending
  auto second = dictation::requests(calls.at(1));
  EXPECT_FALSE(second[0].start().resume());
  EXPECT_EQ(dictation::kinds(second), "SAAAAE");
  EXPECT_EQ(dictation::audio_ids(second), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A service that takes the stream and stops reading it: the stream counts as
// broken once nothing has been written for its heartbeat limit.
TEST_F(DictationStream, AServiceThatStopsReadingBreaksTheStream) {
  voice_test::VoiceEnv env({{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "1000"},
                            {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "1000"},
                            {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "50"},
                            {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.script("StreamDictation", Script().on_request_of("start").send(dictation::init(-1)).pause_reading().hold());
  fake_.script("StreamDictation", dictation::answering("after the stall"));
  // Noise, which deflate cannot shrink: 8 MB, far more than the request queue
  // and the connection's windows and buffers take. Made beforehand, so that
  // all of it has come before the stream can count as stalled (2 s), also
  // on a slow build.
  std::mt19937 noise(7);
  std::vector<std::vector<std::uint8_t>> frames(4000, std::vector<std::uint8_t>(2048));
  for (auto& pcm : frames)
    for (auto& b : pcm) b = static_cast<std::uint8_t>(noise());
  start();
  ASSERT_TRUE(wait_status("recording"));
  for (std::uint64_t i = 0; i < frames.size(); ++i) send(DictationWorkerMessage::audio(std::move(frames[i]), i));
  const auto sent = std::chrono::steady_clock::now();
  auto reconnecting = wait_reconnect();
  ASSERT_TRUE(reconnecting);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4000ms) << "within the heartbeat limit of the stall";
  const std::string error = reconnecting->at("error");
  EXPECT_TRUE(error.starts_with("Failed to send audio_chunk: ") || error.starts_with("Failed to send buffered audio: "))
      << error;
  EXPECT_TRUE(error.ends_with("request stream stalled: nothing written for 2000 ms")) << error;
  end();
  EXPECT_EQ(statuses().back(), "completed");
  // What the worker still held went to the next stream, in order and ending
  // with the newest frame: the buffer's 50, or as many as 256 that the stalled
  // stream never had (how many depends on how much its transport took before
  // it stopped; the resend buffer tests pin the limit itself).
  auto resent = dictation::audio_ids(dictation::requests(streams(2).at(1)));
  ASSERT_GE(resent.size(), 50u);
  ASSERT_LE(resent.size(), 256u);
  EXPECT_EQ(resent.back(), 3999u);
  for (std::size_t i = 1; i < resent.size(); ++i) ASSERT_EQ(resent[i], resent[i - 1] + 1) << "at " << i;
}

TEST_F(DictationStream, Outcomes) {
  pb::PingResponse pong;
  const auto init = dictation::init(-1);
  const auto fails = [](grpc::StatusCode code, const char* message) { return Script().finish(grpc::Status(code, message)); };
  const auto open = [&] { return Script().on_request_of("start").send(init).hold(); };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Script>> scripts;  // queued, in order
    voice_test::VoiceEnv::Vars env{};
    std::optional<Script> later_pings{};  // after the queued ones; else answered
    std::string token = "tok-1";
    bool end = false;         // send EndOfStream (once recording, unless `no_init`)
    bool no_init = false;
    bool disconnects = false;  // a "connecting" with the text and a new stream; else one "error"
    std::string error;         // the text, or how it begins with `prefix`
    bool prefix = false;
  };
  const std::vector<std::pair<std::string, const char*>> one_second = {{"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "1"}};
  std::vector<Case> cases = {
      {.name = "init without state",
       .scripts = {{"StreamDictation", Script().on_request_of("start").send(dictation::init_without_state()).hold()}},
       .error = "DictationInit missing state"},
      {.name = "no result after the end",
       .scripts = {{"StreamDictation", open()}},
       .env = one_second,
       .end = true,
       .error = "Timed out waiting for DictationResult after end_of_stream"},
      {.name = "no init after the end",
       .scripts = {{"StreamDictation", Script().hold()}},
       .env = one_second,
       .end = true,
       .no_init = true,
       .error = "Timed out waiting for DictationInit after the end of the audio"},
      {.name = "a Ping after the end never answered",
       .scripts = {{"Ping", Script::answer(pong)}, {"StreamDictation", open()}},
       .env = {{"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "1"}, {"TARVEX_VOICE_PING_INTERVAL_MS", "600"}},
       .later_pings = Script::held(),
       .end = true,
       .error = "Timed out waiting for DictationResult after end_of_stream"},
      {.name = "token with a line feed", .scripts = {}, .token = "bad\ntoken", .error = "Invalid JWT token for gRPC metadata"},
      {.name = "unauthenticated",
       .scripts = {{"StreamDictation", fails(grpc::StatusCode::UNAUTHENTICATED, "who")}},
       .error = "StreamDictation recv error: UNAUTHENTICATED: who"},
      {.name = "permission denied",
       .scripts = {{"StreamDictation", fails(grpc::StatusCode::PERMISSION_DENIED, "no")}},
       .error = "StreamDictation recv error: PERMISSION_DENIED: no"},
      {.name = "invalid argument",
       .scripts = {{"StreamDictation", fails(grpc::StatusCode::INVALID_ARGUMENT, "bad")}},
       .error = "StreamDictation recv error: INVALID_ARGUMENT: bad"},
      {.name = "not implemented",
       .scripts = {{"StreamDictation", fails(grpc::StatusCode::UNIMPLEMENTED, "what")}},
       .error = "StreamDictation recv error: UNIMPLEMENTED: what"},

      {.name = "receive error",
       .scripts = {{"StreamDictation", Script().on_request_of("start").send(init).finish(
                                           grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"))},
                   {"StreamDictation", dictation::answering("ok")}},
       .disconnects = true,
       .error = "StreamDictation recv error: UNAVAILABLE: going away"},
      {.name = "Ping failed",
       .scripts = {{"Ping", Script::status(grpc::StatusCode::UNAVAILABLE, "ping lost")},
                   {"StreamDictation", open()},
                   {"StreamDictation", dictation::answering("ok")}},
       .disconnects = true,
       .error = "Ping failed: UNAVAILABLE: ping lost"},
      // The Ping carries no token: its refusal says nothing of the dictation's.
      {.name = "Ping unauthenticated",
       .scripts = {{"Ping", Script::status(grpc::StatusCode::UNAUTHENTICATED, "who")},
                   {"StreamDictation", open()},
                   {"StreamDictation", dictation::answering("ok")}},
       .disconnects = true,
       .error = "Ping failed: UNAUTHENTICATED: who"},
      {.name = "Ping not implemented",
       .scripts = {{"Ping", Script::status(grpc::StatusCode::UNIMPLEMENTED, "no ping")},
                   {"StreamDictation", open()},
                   {"StreamDictation", dictation::answering("ok")}},
       .disconnects = true,
       .error = "Ping failed: UNIMPLEMENTED: no ping"},
      {.name = "Ping held past the keep-alive limits",
       .scripts = {{"Ping", Script::held()}, {"StreamDictation", open()}, {"StreamDictation", dictation::answering("ok")}},
       .env = {{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "300"}, {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "200"}},
       .disconnects = true,
       .error = "Ping failed: DEADLINE_EXCEEDED",
       .prefix = true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = c.env;
    vars.emplace_back("TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20");
    voice_test::VoiceEnv env(vars);
    fake_.clear_journal();
    fake_.set_default("Ping", c.later_pings.value_or(Script::answer(pong)));
    for (auto& [method, script] : c.scripts) fake_.script(method, std::move(script));
    start([&](auto& s) { s.token = c.token; });
    if (c.end) {
      if (!c.no_init) {
        ASSERT_TRUE(wait_status("recording"));
      }
      end();
    }
    const auto began = std::chrono::steady_clock::now();
    if (c.disconnects) {
      auto reconnecting = wait_reconnect();
      ASSERT_TRUE(reconnecting);
      const std::string text = reconnecting->at("error");
      if (c.prefix) EXPECT_TRUE(text.starts_with(c.error)) << text;
      else EXPECT_EQ(text, c.error);
      ASSERT_TRUE(wait_status("recording"));  // on the new stream, which ends well
      end();
      EXPECT_EQ(statuses().back(), "completed");
      EXPECT_EQ(events_.back()["result_text"], "ok");
      EXPECT_EQ(fake_.calls("StreamDictation").size(), 2u);
    } else {
      auto events = all_events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), Json({{"session_id", "d1"},
                                     {"status", "error"},
                                     {"state", nullptr},
                                     {"result_text", nullptr},
                                     {"error", c.error}}));
      std::size_t connecting = 0;
      for (const auto& e : events) connecting += e["status"] == "connecting";
      EXPECT_EQ(connecting, 1u) << "no reconnection";
      EXPECT_LE(fake_.calls("StreamDictation").size(), 1u);
      if (c.end) {
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "bounded by the 1 s deadline";
      }
    }
    ASSERT_TRUE(join(15s));
  }
  fake_.set_default("Ping", Script::answer(pong));
}

// Each stream takes the end and breaks: the end written again on the next one
// does not start the wait for the result anew.
TEST_F(DictationStream, StreamsThatKeepBreakingAfterTheEndStillEndOnTime) {
  voice_test::VoiceEnv env({{"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "1"}, {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.set_default("StreamDictation", Script()
                                           .on_request_of("start")
                                           .send(dictation::init(-1))
                                           .on_end_of_stream()
                                           .finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "flaky")));
  start();
  ASSERT_TRUE(wait_status("recording"));
  end();
  const auto ended = std::chrono::steady_clock::now();
  auto events = all_events();
  ASSERT_EQ(events.back()["status"], "error");
  EXPECT_EQ(events.back()["error"], "Timed out waiting for DictationResult after end_of_stream");
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 8s) << "bounded by the 1 s deadline";
  EXPECT_GE(fake_.calls("StreamDictation").size(), 2u);
  ASSERT_TRUE(join(15s));
}

TEST_F(DictationStream, AClosedPortIsTriedAsOftenAsAllowedThenReported) {
  struct Case {
    const char* attempts;
    std::size_t retries;
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(voice_test::refused_port());
  for (const auto& c : {Case{"2", 2}, Case{"0", 0}}) {
    voice_test::VoiceEnv env({{"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", c.attempts},
                              {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
    start({}, url);
    auto events = all_events(60s);
    ASSERT_EQ(events.size(), c.retries + 2);
    EXPECT_EQ(events[0]["status"], "connecting");
    EXPECT_EQ(events[0]["error"], nullptr);
    for (std::size_t i = 1; i <= c.retries; ++i) {
      EXPECT_EQ(events[i]["status"], "connecting");
      EXPECT_TRUE(events[i]["error"].get<std::string>().starts_with(
          "Failed to connect Tarvex Voice gRPC: Failed to connect to Tarvex Voice gRPC endpoint"))
          << events[i];
    }
    const auto& last = events.back();
    EXPECT_EQ(last["status"], "error");
    const std::string prefix = "Tarvex Voice gRPC connect failed after " + std::string(c.attempts) +
                               " attempts: Failed to connect Tarvex Voice gRPC: ";
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(prefix)) << last;
    if (c.retries > 0) {
      EXPECT_EQ(last["error"], "Tarvex Voice gRPC connect failed after 2 attempts: " +
                                   events[c.retries]["error"].get<std::string>());
    }
    ASSERT_TRUE(join(15s));
  }
}

TEST_F(DictationStream, InputClosedWithoutEndOfStreamCompletesWithTheSnapshotSoFar) {
  fake_.script("StreamDictation", Script()
                                      .on_request_of("start")
                                      .send(dictation::init(-1, 0.25, {{"a", "so far", 0, 1}}))
                                      .on_request(dictation::audio(0))
                                      .send(dictation::delta(0, 0.5))
                                      .hold());
  start();
  send(frame(0));
  auto acked = wait_event([](const Json& e) { return e["status"] == "recording" && e["state"]["sequence_id"] == 0; });
  ASSERT_TRUE(acked);
  worker_->sender.reset();
  auto events = all_events();
  ASSERT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["state"], acked->at("state"));
  EXPECT_EQ(events.back()["result_text"], nullptr);
  ASSERT_TRUE(join(15s));
  EXPECT_EQ(dictation::kinds(dictation::requests(streams(1).at(0))), "SA");  // no end_of_stream
}

TEST_F(DictationStream, DeadlinesAndPingsBeyondTheClockMeanNone) {
  voice_test::VoiceEnv env({{"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "18446744073709551615"},
                            {"TARVEX_VOICE_PING_INTERVAL_MS", "18446744073709551615"},
                            {"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "18446744073709551615"},
                            {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "18446744073709551615"},
                            {"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "18446744073709551615"}});
  fake_.script("StreamDictation", Script()
                                      .on_request_of("start")
                                      .send(dictation::init(-1))
                                      .on_end_of_stream()
                                      .delay(300ms)
                                      .send(dictation::result_text("late but whole"))
                                      .hold());
  start();
  ASSERT_TRUE(wait_status("recording"));
  end();
  EXPECT_EQ(statuses().back(), "completed");
  EXPECT_EQ(events_.back()["result_text"], "late but whole");
  EXPECT_EQ(fake_.calls("Ping").size(), 1u) << "the first tick only";
}

TEST_F(DictationStream, AJoinThreadThatCannotStartLeavesTheTaskUnrun) {
  WorkerThreadStarter failing = [](std::string, std::function<void()>) -> std::expected<JoinHandle<void>, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  auto [events_tx, events_rx] = channel<std::string>();
  DictationWorkerSettings s;
  s.session_id = "d1";
  s.grpc_url = fake_.url();
  s.token = "tok-1";
  auto w = spawn_dictation_grpc_worker(std::move(s), std::move(events_tx), failing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Failed to spawn dictation gRPC worker join thread: Resource temporarily unavailable");
  // No event ever, and nothing of the task is left.
  EXPECT_EQ(events_rx.try_recv().first, RecvStatus::Disconnected);
  EXPECT_EQ(ACTIVE_VOICE_CLIENT_USERS.load(), users_before_);
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
