// The live meeting worker against the fake service: connecting, a whole
// meeting, reconnection with the resend buffer, the end of the meeting and
// its bounds, and the failures that end the worker.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "meeting/grpc_worker/worker.hpp"
#include "support/log_capture.hpp"
#include "support/worker_events.hpp"
#include "support/wait.hpp"
#include "tarvex_voice/fake_offline.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::voice_test;
using fake_voice::CallRecord;
using fake_voice::FakeVoice;
using fake_voice::Script;
using fake_voice::meeting_requests;
using fake_voice::request_kinds;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace pb = fake_voice::pb;

namespace {

pb::MeetingResponse init(std::int64_t sequence_id, double audio_time = 0,
                         std::vector<std::pair<std::string, double>> segments = {}) {
  pb::MeetingResponse r;
  auto* state = r.mutable_init()->mutable_state();
  state->set_sequence_id(sequence_id);
  state->set_audio_time(audio_time);
  for (const auto& [uuid, start] : segments) {
    auto* t = state->add_transcripts();
    t->set_uuid(uuid);
    t->set_text("text of " + uuid);
    t->set_start_time(start);
    t->set_end_time(start + 1);
  }
  return r;
}

pb::MeetingResponse delta(std::optional<std::int64_t> sequence_id, std::optional<double> audio_time,
                          std::vector<std::string> upserts = {}) {
  pb::MeetingResponse r;
  auto* d = r.mutable_delta();
  if (sequence_id) d->set_sequence_id(*sequence_id);
  if (audio_time) d->set_audio_time(*audio_time);
  for (const auto& uuid : upserts) {
    auto* t = d->add_transcript_upserts();
    t->set_uuid(uuid);
    t->set_text("new " + uuid);
    t->set_start_time(10);
  }
  return r;
}

pb::MeetingResponse result(double audio_time) {
  pb::MeetingResponse r;
  r.mutable_result()->set_audio_time(audio_time);
  return r;
}

MeetingWorkerMessage audio(std::uint64_t id) { return MeetingWorkerAudio{{1, 0, 2, 0}, {3, 0}, id}; }

std::vector<std::uint64_t> audio_ids(const std::vector<pb::MeetingRequest>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs)
    if (r.has_audio_chunk()) out.push_back(r.audio_chunk().sequence_id());
  return out;
}


class LiveMeeting : public testkit::StreamingWorkerTest<MeetingWorkerMessage> {
 protected:
  LiveMeeting() : StreamingWorkerTest("meeting_state_update", 10s) {}

  // A live worker for session "s1" with the fake's URL (or `url`).
  void start(std::optional<std::string> url = std::nullopt, std::string token = "tok-1",
             std::optional<std::vector<TranscriptPerson>> people = std::nullopt) {
    MeetingWorkerSettings s;
    s.grpc_url = url.value_or(fake_.url());
    s.token = std::move(token);
    s.session_id = "s1";
    s.user_id = "user-1";
    s.user_people_id = "people-1";
    s.people = std::move(people);
    s.languages = std::vector<std::string>{"en", "fr"};
    s.hot_words = std::vector<std::string>{"Tarvex"};
    s.otel_carrier = {{"traceparent", "00-abc"}};
    auto w = spawn_transcript_grpc_worker(std::move(s), new_events());
    ASSERT_TRUE(w) << w.error().message();
    worker_ = std::move(*w);
  }

  void send(MeetingWorkerMessage m) { ASSERT_TRUE(worker_->sender.send(std::move(m))); }

  VoiceEnv env_{{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}};
  FakeVoice fake_;
};

TEST_F(LiveMeeting, UnreachableServiceIsTriedElevenTimesThenReported) {
  VoiceEnv defaults;  // the default backoff of 200 ms
  start("http://127.0.0.1:" + std::to_string(refused_port()));
  auto events = all_events(60s);
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0], Json({{"session_id", "s1"},
                             {"status", "connecting"},
                             {"state", nullptr},
                             {"error", nullptr},
                             {"upload_progress", nullptr},
                             {"offline_job_status", nullptr},
                             {"offline_job_progress", nullptr}}));
  for (std::size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(events[i]["status"], "connecting");
    EXPECT_TRUE(events[i]["error"].get<std::string>().starts_with("Failed to connect Tarvex Voice gRPC: ")) << events[i];
  }
  EXPECT_EQ(events[11]["status"], "error");
  EXPECT_EQ(events[11]["error"], "Tarvex Voice gRPC connect failed after 10 attempts: " +
                                     events[10]["error"].get<std::string>());
  EXPECT_TRUE(join(10s));
}

TEST_F(LiveMeeting, NoRetriesAllowedGivesOneAttempt) {
  VoiceEnv env({{"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "0"}});
  start("http://127.0.0.1:" + std::to_string(refused_port()));
  auto events = all_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with(
      "Tarvex Voice gRPC connect failed after 0 attempts: Failed to connect Tarvex Voice gRPC: Failed to connect to "
      "Tarvex Voice gRPC endpoint: "))
      << events[1];
}

TEST_F(LiveMeeting, AWholeMeeting) {
  // The init waits for the first two chunks: audio goes out before it.
  fake_.script("StreamMeeting", Script()
                                    .after_requests(3)
                                    .send(init(1, 0.25, {{"b", 2.0}, {"a", 1.0}}))
                                    .on_end_of_stream()
                                    .send(delta(std::nullopt, 3.0, {"c"}))
                                    .send(result(99.0))
                                    .hold());
  start();
  send(audio(0));
  send(audio(1));
  auto streaming = wait_status("streaming");
  ASSERT_TRUE(streaming);
  EXPECT_EQ(streaming->at("state"), Json::parse(R"({"audio_time":0.25,"sequence_id":1,"transcripts":[
      {"uuid":"a","text":"text of a","start_time":1.0,"end_time":2.0,"speaker":null,"people":null,"is_final":false,"track":"unspecified"},
      {"uuid":"b","text":"text of b","start_time":2.0,"end_time":3.0,"speaker":null,"people":null,"is_final":false,"track":"unspecified"}]})"));
  send(MeetingWorkerEndOfStream{});
  auto events = all_events();
  std::vector<std::string> status;
  for (const auto& e : events) status.push_back(e["status"]);
  EXPECT_EQ(status, (std::vector<std::string>{"connecting", "streaming", "waiting", "waiting", "completed"}));
  EXPECT_EQ(events[2]["state"], nullptr);
  EXPECT_EQ(events[3]["state"]["audio_time"], 3.0);
  EXPECT_EQ(events[3]["state"]["sequence_id"], 1);
  // The view's audio time, not the result's.
  EXPECT_EQ(events[4]["state"], events[3]["state"]);
  EXPECT_EQ(events[4]["state"]["transcripts"].size(), 3u);

  auto calls = fake_.wait_for_calls("StreamMeeting", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata_values("token"), std::vector<std::string>{"tok-1"});
  auto rs = meeting_requests(calls[0]);
  EXPECT_EQ(request_kinds(rs), "SAAE");
  const auto& s = rs[0].start();
  EXPECT_EQ(s.session_id(), "s1");
  EXPECT_EQ(s.user_id(), "user-1");
  EXPECT_EQ(s.user_people_id(), "people-1");
  EXPECT_FALSE(s.resume());
  EXPECT_EQ(std::vector<std::string>(s.languages().begin(), s.languages().end()), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(s.hot_words_size(), 1);
  EXPECT_EQ(s.otel_carrier().fields().at("traceparent").string_value(), "00-abc");
  EXPECT_EQ(rs[1].audio_chunk().mic_audio(), std::string("\x01\x00\x02\x00", 4));
  EXPECT_EQ(rs[1].audio_chunk().sys_audio(), std::string("\x03\x00", 2));
  // The heartbeat went out at once, without the token.
  auto pings = fake_.calls("Ping");
  ASSERT_FALSE(pings.empty());
  EXPECT_TRUE(pings[0].metadata_values("token").empty());
  EXPECT_EQ(pings[0].requests.at(0).as<pb::PingRequest>().ping(), "ping");
}

TEST_F(LiveMeeting, ReconnectionResendsExactlyTheUnacknowledgedChunks) {
  test_support::LogCapture logs;
  // First stream: an init, then an acknowledgement of chunks 0 to 2, then it breaks.
  fake_.script("StreamMeeting", Script()
                                    .after_requests(1)
                                    .send(init(-1))
                                    .after_requests(7)  // start, the cues, five chunks
                                    .send(delta(2, 1.0))
                                    .finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  // Second stream: its init acknowledges nothing new; then the result.
  fake_.script("StreamMeeting",
               Script().after_requests(2).send(init(2)).on_end_of_stream().send(result(5.0)).hold());
  TranscriptPerson ann;
  ann.name = "Ann";
  ann.uuid = "p-ann";
  start(std::nullopt, "tok-1", std::vector<TranscriptPerson>{ann});
  send(MeetingWorkerConfigUpdate{std::nullopt, std::vector<TranscriptSpeakerCue>{{"p-host", {1.5}}}});
  for (std::uint64_t i = 0; i < 5; ++i) send(audio(i));
  auto reconnecting = wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); });
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->at("error"), "StreamMeeting recv error: UNAVAILABLE: going away");
  send(audio(5));
  send(audio(6));
  send(MeetingWorkerEndOfStream{});
  EXPECT_EQ(statuses().back(), "completed");

  auto calls = fake_.wait_for_calls("StreamMeeting", 2);
  ASSERT_EQ(calls.size(), 2u);
  auto first = meeting_requests(calls[0]);
  EXPECT_EQ(request_kinds(first).substr(0, 2), "SC");  // the seeded people's (empty) cues
  auto second = meeting_requests(calls[1]);
  EXPECT_EQ(request_kinds(second), "SCAAAAE");
  EXPECT_TRUE(second[0].start().resume());
  // The host's cues survive the reconnection.
  ASSERT_EQ(second[1].config_stream().speaker_cues_size(), 1);
  EXPECT_EQ(second[1].config_stream().speaker_cues(0).uuid(), "p-host");
  EXPECT_EQ(audio_ids(second), (std::vector<std::uint64_t>{3, 4, 5, 6}));

  auto warns = logs.records("Tarvex Voice gRPC disconnected; reconnecting");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("WARN"), std::string::npos);
  EXPECT_NE(warns[0].find("session_id=\"s1\""), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("reason=StreamMeeting recv error: UNAVAILABLE: going away"), std::string::npos) << warns[0];
}

class LiveMeetingBuffer : public LiveMeeting, public ::testing::WithParamInterface<int> {};

TEST_P(LiveMeetingBuffer, KeepsTheNewestChunksUpToItsSize) {
  const int size = GetParam();
  VoiceEnv env({{"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", std::to_string(size).c_str()},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.script("StreamMeeting", Script()
                                    .after_requests(1)
                                    .send(init(-1))
                                    .after_requests(251)
                                    .finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")));
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).on_end_of_stream().send(result(1)).hold());
  start();
  for (std::uint64_t i = 0; i < 250; ++i) send(audio(i));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); }));
  send(MeetingWorkerEndOfStream{});
  EXPECT_EQ(statuses().back(), "completed");
  auto calls = fake_.wait_for_calls("StreamMeeting", 2);
  auto resent = audio_ids(meeting_requests(calls.at(1)));
  const std::size_t kept = size == 0 ? 1 : static_cast<std::size_t>(size);
  ASSERT_EQ(resent.size(), kept);
  EXPECT_EQ(resent.front(), 250 - kept);
  EXPECT_EQ(resent.back(), 249u);
  EXPECT_EQ(request_kinds(meeting_requests(calls[1])).back(), 'E');
}

INSTANTIATE_TEST_SUITE_P(Sizes, LiveMeetingBuffer, ::testing::Values(200, 0));

// The next stream has nothing to resume: the chunks of the first go out again
// at once, the new audio after them, and a service that answers only once it
// has audio gets it.
TEST_F(LiveMeeting, AudioOfAStreamThatDiedBeforeItsInitIsSentAgainAtOnce) {
  fake_.script("StreamMeeting",
               Script().after_requests(3).finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "before init")));
  fake_.script("StreamMeeting",
               Script().on_request_of("audio_chunk").send(init(0)).on_end_of_stream().send(result(1)).hold());
  start();
  send(audio(0));
  send(audio(1));
  ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); }));
  send(audio(2));
  // The init acknowledges chunk 0.
  ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "streaming" && e["state"]["sequence_id"] == 0; }));
  send(audio(3));
  send(MeetingWorkerEndOfStream{});
  EXPECT_EQ(statuses().back(), "completed");
  auto calls = fake_.wait_for_calls("StreamMeeting", 2);
  ASSERT_EQ(calls.size(), 2u);
  auto second = meeting_requests(calls[1]);
  EXPECT_FALSE(second[0].start().resume());  // no init yet: nothing to resume
  EXPECT_EQ(request_kinds(second), "SAAAAE");
  EXPECT_EQ(audio_ids(second), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(LiveMeeting, ResultAfterTheSessionDroppedItsSenderStillCompletes) {
  fake_.script("StreamMeeting", Script()
                                    .after_requests(1)
                                    .send(init(0))
                                    .on_end_of_stream()
                                    .delay(300ms)
                                    .send(delta(4, 2.0, {"late"}))
                                    .send(result(2.0))
                                    .hold());
  start();
  send(audio(1));
  ASSERT_TRUE(wait_status("streaming"));
  send(MeetingWorkerEndOfStream{});
  worker_->sender.reset();  // as the session does right after Stop
  auto events = all_events();
  ASSERT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["state"]["transcripts"][0]["uuid"], "late");
  EXPECT_EQ(events[events.size() - 2]["status"], "waiting");
}

TEST_F(LiveMeeting, SessionGoneWithoutEndOfStreamCompletesAtOnce) {
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(3, 1.5)).hold());
  start();
  ASSERT_TRUE(wait_status("streaming"));
  worker_->sender.reset();
  auto events = all_events();
  ASSERT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["state"]["sequence_id"], 3);
  auto calls = fake_.wait_for_calls("StreamMeeting", 1);
  EXPECT_EQ(request_kinds(meeting_requests(calls[0])), "S");
}

// Noise chunks of real size, 2048 samples of both tracks, which deflate
// cannot shrink: `n` of them are far more than a stream that is not read
// takes. In batches smaller than the resend buffer, so that the worker has
// queued each before the next comes.
void send_noise(const std::function<void(MeetingWorkerMessage)>& send, std::uint64_t n) {
  std::mt19937 noise(7);
  auto track = [&] {
    std::vector<std::uint8_t> pcm(4096);
    for (auto& b : pcm) b = static_cast<std::uint8_t>(noise());
    return pcm;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    send(MeetingWorkerAudio{track(), track(), i});
    if (i % 25 == 24) std::this_thread::sleep_for(2ms);
  }
}

// The wait for the result starts with the session's end, and its text says
// what it was still waiting for.
TEST_F(LiveMeeting, TheResultDeadlineSaysWhatItCutShort) {
  VoiceEnv env({{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "1"},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"},
                {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "1000"}});
  struct Case {
    std::string name;
    Script script;
    std::function<void()> before_end;  // once the stream is up
    std::string error;
  };
  const Case cases[] = {
      {"no init", Script().after_requests(1).hold(), [] {},
       "Timed out waiting for MeetingInit after the end of the audio"},
      {"no result", Script().after_requests(1).send(init(-1)).hold(), [] {},
       "Timed out waiting for MeetingResult after end_of_stream"},
      // Each stream takes the end and breaks: the end written again on the
      // next one does not start the wait anew.
      {"streams that keep breaking after the end",
       Script().after_requests(1).send(init(-1)).on_end_of_stream().finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "flaky")),
       [] {}, "Timed out waiting for MeetingResult after end_of_stream"},
      {"the end behind audio the service does not take", Script().after_requests(1).send(init(-1)).pause_reading().hold(),
       [&] { send_noise([&](MeetingWorkerMessage m) { send(std::move(m)); }, 1500); },
       "Timed out sending end_of_stream after the end of the audio"},
      {"no service to take the end", Script().after_requests(1).send(init(-1)).hold(),
       [&] {
         fake_.stop();
         ASSERT_TRUE(wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); }));
       },
       "Timed out connecting to Tarvex Voice gRPC after the end of the audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.start();
    fake_.set_default("StreamMeeting", c.script);
    start();
    if (c.name == "no init") {
      ASSERT_TRUE(fake_.wait_for_calls("StreamMeeting", 1).size() >= 1);
    } else {
      ASSERT_TRUE(wait_status("streaming"));
    }
    c.before_end();
    send(MeetingWorkerEndOfStream{});
    const auto ended = std::chrono::steady_clock::now();
    auto events = all_events();
    ASSERT_EQ(events.back()["status"], "error");
    EXPECT_EQ(events.back()["error"], c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 4s);
    // The end is reported as it comes, also while a stream does not take it.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) { return e["status"] == "waiting"; }));
    ASSERT_TRUE(join(10s));
    fake_.clear_journal();
  }
  fake_.start();
}

TEST_F(LiveMeeting, TheDeadlineHoldsAcrossReconnections) {
  VoiceEnv env({{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "1"}, {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  // The first stream takes the end and breaks; every later one breaks before
  // its init. Without a deadline kept across streams this would go on for ever.
  fake_.script("StreamMeeting", Script()
                                    .after_requests(1)
                                    .send(init(-1))
                                    .on_end_of_stream()
                                    .finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "flaky")));
  fake_.set_default("StreamMeeting",
                    Script().after_requests(1).delay(50ms).finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "flaky")));
  start();
  ASSERT_TRUE(wait_status("streaming"));
  send(MeetingWorkerEndOfStream{});
  const auto began = std::chrono::steady_clock::now();
  auto events = all_events(20s);
  EXPECT_EQ(events.back()["error"], "Timed out waiting for MeetingResult after end_of_stream");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_GE(fake_.calls("StreamMeeting").size(), 2u);
}

// Bytes the allocator has handed out and not had back.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A service that takes the stream and stops reading it: the stream counts as
// broken once nothing has been written for its heartbeat limit, the worker
// keeps no more of the audio than its resend buffer, and the end of the audio
// starts the wait for the result at once, whatever waits ahead of it.
TEST_F(LiveMeeting, AServiceThatStopsReadingBreaksTheStreamAndHoldsNoBacklog) {
  VoiceEnv env({{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "600"},
                {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "400"},
                {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "50"},
                {"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "2"},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.set_default("StreamMeeting", Script().after_requests(1).send(init(-1)).pause_reading().hold());
  start();
  ASSERT_TRUE(wait_status("streaming"));
  const std::size_t heap_before = heap_in_use();
  // Chunks of real size, 2048 samples of both tracks, and noise, which
  // deflate cannot shrink: 24 MB, far more than the request queue and the
  // connection's windows and buffers take. In batches smaller than the
  // buffer, so that the worker has queued each before the next comes.
  std::mt19937 noise(7);
  auto track = [&] {
    std::vector<std::uint8_t> pcm(4096);
    for (auto& b : pcm) b = static_cast<std::uint8_t>(noise());
    return pcm;
  };
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < 3000; ++i) {
    send(MeetingWorkerAudio{track(), track(), i});
    if (i % 25 == 24) std::this_thread::sleep_for(2ms);
  }
  const auto sent = std::chrono::steady_clock::now();
  auto broken = wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); }, 20s);
  ASSERT_TRUE(broken);
  const auto broke = std::chrono::steady_clock::now();
  const std::string error = broken->at("error");
  EXPECT_TRUE(error.starts_with("Failed to send audio_chunk: ") || error.starts_with("Failed to send buffered audio: "))
      << error;
  EXPECT_TRUE(error.ends_with("request stream stalled: nothing written for 1000 ms")) << error;
  EXPECT_GE(broke - began, 1000ms);
  EXPECT_LT(broke - sent, 3000ms) << "within the heartbeat limit of the stall";
  // The buffer's 50 chunks (400 kB), the request queue and gRPC's own
  // buffers; not the 24 MB sent.
  const std::size_t heap_after = heap_in_use();
  EXPECT_LT(heap_after, heap_before + 8 * 1024 * 1024) << heap_before << " -> " << heap_after;

  send(MeetingWorkerEndOfStream{});
  const auto ended = std::chrono::steady_clock::now();
  auto events = all_events(30s);
  ASSERT_EQ(events.back()["status"], "error");
  EXPECT_TRUE(events.back()["error"].get<std::string>().starts_with("Timed out ")) << events.back();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 4s) << "the 2 s deadline, not what waits ahead of the end";
}

TEST_F(LiveMeeting, AHeldPingDoesNotOutlastTheDeadline) {
  VoiceEnv env({{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "1"},
                {"TARVEX_VOICE_PING_INTERVAL_MS", "1000"},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  // The second heartbeat goes out after the end_of_stream and is never answered.
  fake_.set_default("Ping", Script::held());
  pb::PingResponse pong;
  fake_.script("Ping", Script::answer(pong));  // the first heartbeat
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).hold());
  start();
  ASSERT_TRUE(wait_status("streaming"));
  ASSERT_TRUE(fake_.wait_for_calls("Ping", 1).size() >= 1);
  send(MeetingWorkerEndOfStream{});
  const auto began = std::chrono::steady_clock::now();
  auto events = all_events(30s);
  EXPECT_EQ(events.back()["error"], "Timed out waiting for MeetingResult after end_of_stream");
  // The keep-alive bound of the Ping alone would be 11 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}

TEST_F(LiveMeeting, AHeldPingEndsTheStreamAfterTheKeepAliveLimits) {
  VoiceEnv env({{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "300"},
                {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "200"},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.script("Ping", Script::held());
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).hold());
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).on_end_of_stream().send(result(1)).hold());
  start();
  auto reconnecting = wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); });
  ASSERT_TRUE(reconnecting);
  EXPECT_TRUE(reconnecting->at("error").get<std::string>().starts_with("Ping failed: DEADLINE_EXCEEDED")) << *reconnecting;
  send(MeetingWorkerEndOfStream{});
  EXPECT_EQ(statuses().back(), "completed");
}

TEST_F(LiveMeeting, StatusesNoReconnectionCanMendEndTheWorker) {
  for (auto code : {grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::PERMISSION_DENIED,
                    grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::UNIMPLEMENTED}) {
    fake_.clear_journal();
    events_.clear();
    seen_ = 0;
    fake_.script("StreamMeeting", Script().finish(grpc::Status(code, "no")));
    start();
    auto events = all_events();
    ASSERT_EQ(events.size(), 2u) << voice::status_code_name(code);
    EXPECT_EQ(events[1]["status"], "error");
    EXPECT_EQ(events[1]["error"], "StreamMeeting recv error: " + std::string(voice::status_code_name(code)) + ": no");
    ASSERT_TRUE(join(10s));
    EXPECT_EQ(fake_.calls("StreamMeeting").size(), 1u);
  }
}

// The Ping carries no token: whatever it is refused with says nothing of the
// meeting's credentials.
TEST_F(LiveMeeting, ARefusedHeartbeatIsAnInterruption) {
  for (auto code : {grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::PERMISSION_DENIED,
                    grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::UNIMPLEMENTED}) {
    const std::string name(voice::status_code_name(code));
    SCOPED_TRACE(name);
    fake_.clear_journal();
    fake_.script("Ping", Script::status(code, "no ping"));
    fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).hold());
    fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).on_end_of_stream().send(result(1)).hold());
    start();
    auto reconnecting = wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); });
    ASSERT_TRUE(reconnecting);
    EXPECT_EQ(reconnecting->at("error"), "Ping failed: " + name + ": no ping");
    ASSERT_TRUE(wait_status("streaming"));
    send(MeetingWorkerEndOfStream{});
    EXPECT_EQ(statuses().back(), "completed");
    ASSERT_TRUE(join(10s));
    EXPECT_EQ(fake_.calls("StreamMeeting").size(), 2u);
  }
}

// Keep-alive settings of 0 would time every heartbeat out at once.
TEST_F(LiveMeeting, ZeroKeepAliveSettingsKeepOneStream) {
  VoiceEnv env({{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "0"},
                {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "0"},
                {"TARVEX_VOICE_PING_INTERVAL_MS", "100"},
                {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).on_end_of_stream().send(result(1)).hold());
  start();
  ASSERT_TRUE(wait_status("streaming"));
  ASSERT_EQ(fake_.wait_for_calls("Ping", 4).size(), 4u);
  send(MeetingWorkerEndOfStream{});
  auto events = all_events();
  EXPECT_EQ(events.back()["status"], "completed");
  for (const auto& e : events) EXPECT_TRUE(e["error"].is_null()) << e;
  EXPECT_EQ(fake_.calls("StreamMeeting").size(), 1u);
}

TEST_F(LiveMeeting, FatalAnswers) {
  struct Case {
    std::string token;
    std::optional<pb::MeetingResponse> response;
    std::string error;
  };
  pb::MeetingResponse stateless;
  stateless.mutable_init();
  const Case cases[] = {
      {"tok-1", stateless, "MeetingInit missing state"},
      {"bad\ntoken", std::nullopt, "Invalid JWT token for gRPC metadata"},
  };
  for (const auto& c : cases) {
    events_.clear();
    seen_ = 0;
    if (c.response) fake_.script("StreamMeeting", Script().after_requests(1).send(*c.response).hold());
    start(std::nullopt, c.token);
    auto events = all_events();
    ASSERT_EQ(events.size(), 2u) << c.error;
    EXPECT_EQ(events[1]["error"], c.error);
    ASSERT_TRUE(join(10s));
  }
}

TEST_F(LiveMeeting, ServerClosingTheStreamIsAnInterruption) {
  fake_.script("StreamMeeting", Script().after_requests(1).finish());
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).on_end_of_stream().send(result(1)).hold());
  start();
  auto reconnecting = wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); });
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->at("error"), "StreamMeeting closed by server");
  send(MeetingWorkerEndOfStream{});
  EXPECT_EQ(statuses().back(), "completed");
}

TEST_F(LiveMeeting, ConfigurationAfterTheEndStreamsTheUnchangedCues) {
  VoiceEnv env({{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "1"}, {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}});
  fake_.script("StreamMeeting", Script().after_requests(1).send(init(-1)).hold());
  start();
  ASSERT_TRUE(wait_status("streaming"));
  send(MeetingWorkerConfigUpdate{std::nullopt, std::vector<TranscriptSpeakerCue>{{"p-1", {1.0}}}});
  send(MeetingWorkerEndOfStream{});
  send(MeetingWorkerConfigUpdate{std::nullopt, std::vector<TranscriptSpeakerCue>{{"p-2", {2.0}}}});
  send(MeetingWorkerSpeakingAttendees{{"Ann"}, 3.0});
  ASSERT_TRUE(fake_.wait_for([](const std::vector<CallRecord>& calls) {
    for (const auto& c : calls)
      if (c.short_method() == "StreamMeeting" && c.requests.size() >= 5) return true;
    return false;
  }));
  auto rs = meeting_requests(fake_.calls("StreamMeeting").at(0));
  EXPECT_EQ(request_kinds(rs).substr(0, 5), "SCECC");
  for (int i : {1, 3, 4}) {
    ASSERT_EQ(rs[i].config_stream().speaker_cues_size(), 1);
    EXPECT_EQ(rs[i].config_stream().speaker_cues(0).uuid(), "p-1");
  }
  EXPECT_EQ(statuses().back(), "error");  // no result within the second
}

}  // namespace
