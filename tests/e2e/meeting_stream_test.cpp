// The live meeting stream through the binary against services that misbehave:
// one that sends its init only after audio, one that refuses a heartbeat, one
// that never sends an init, one that stops reading; zero keep-alive settings
// and a URL whose scheme the recorder does not speak.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "tarvex_voice/fake_voice.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using fake_voice::FakeVoice;
using fake_voice::Script;
namespace pb = fake_voice::pb;

namespace {

using Clock = std::chrono::steady_clock;

// Both tracks play `source`, in real time.
std::string scene_json(const std::string& source) {
  return fmt::format(R"({{"version": 1, "audio": {{"devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}}}})",
                     source, source);
}

constexpr const char* kTone = R"({"kind": "tone", "frequency": 440, "amplitude": 0.5})";
// Noise does not shrink under the stream's compression: each chunk keeps its
// size on the wire.
constexpr const char* kNoise = R"({"kind": "noise", "amplitude": 0.8})";

// The recorder in `dir` against the service at `url`, with the token given and
// the stream settings in `env`.
RecorderOptions options(const testkit::TempDir& dir, const std::string& url, std::map<std::string, std::string> env,
                        const std::string& source = kTone) {
  const std::string scene = dir.file("scene.json");
  std::ofstream(scene) << scene_json(source);
  env["TARVEX_RECORDER_SCENE"] = scene;
  env["TARVEX_VOICE_GRPC_URL"] = url;
  env["TARVEX_VOICE_TOKEN"] = "tok-e2e";
  RecorderOptions o;
  o.env = std::move(env);
  o.cwd = dir.path().string();
  for (const char* k : {"TARVEX_VOICE_API_URL", "JWT_SECRET_KEY"}) o.unset.push_back(k);
  return o;
}

constexpr const char* kIds = R"("session_id":"s1","user_id":"u","device_id":"d")";
std::string start_json() {
  return fmt::format(R"({{"start":{{{},"num_bands":8,"otel_carrier":{{}},"meeting_config":{{}}}}}})", kIds);
}
std::string stop_json() { return fmt::format(R"({{"stop":{{{}}}}})", kIds); }

// The session's meeting_state_updates so far, with the time each arrived.
std::vector<std::pair<Json, Clock::time_point>> updates(RecorderProcess& p) {
  std::vector<std::pair<Json, Clock::time_point>> out;
  for (auto& e : p.timed_events()) {
    if (e.text.find("\"meeting_state_update\"") == std::string::npos) continue;
    auto j = Json::parse(e.text);
    out.emplace_back(j["meeting_state_update"], e.arrived);
  }
  return out;
}
bool has_status(RecorderProcess& p, const std::string& status) {
  for (const auto& [u, at] : updates(p))
    if (u["status"] == status) return true;
  return false;
}
std::optional<Json> final_update(RecorderProcess& p) {
  for (const auto& [u, at] : updates(p))
    if (u["status"] == "completed" || u["status"] == "error") return u;
  return std::nullopt;
}

std::size_t sync_chunks(RecorderProcess& p) {
  std::size_t n = 0;
  for (const auto& e : p.events()) n += e.starts_with("{\"sync_chunk\":");
  return n;
}

pb::MeetingResponse init_response() {
  pb::MeetingResponse init;
  init.mutable_init()->mutable_state()->set_sequence_id(-1);
  return init;
}
pb::MeetingResponse result_response() {
  pb::MeetingResponse result;
  result.mutable_result()->set_audio_time(1.0);
  return result;
}
// A service that answers: its init after the first request, its result after
// the end of the stream.
Script answering() { return Script().after_requests(1).send(init_response()).on_end_of_stream().send(result_response()).hold(); }

const pb::MeetingRequest& meeting(const fake_voice::RequestRecord& r) { return r.as<pb::MeetingRequest>(); }

// The sequence ids of a call's audio chunks, in order.
std::vector<std::uint64_t> chunk_ids(const fake_voice::CallRecord& call) {
  std::vector<std::uint64_t> out;
  for (const auto& r : call.requests)
    if (meeting(r).has_audio_chunk()) out.push_back(meeting(r).audio_chunk().sequence_id());
  return out;
}

std::vector<std::string> log_lines_with(RecorderProcess& p, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : p.settled_stderr_lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

// A stream that ends before its init holds its audio for the next one: the
// next stream has the audio again and the new audio at once, without waiting
// for an init, and a service that sends its init only after audio finishes
// the meeting.
TEST(MeetingStream, AudioOfAStreamThatEndedBeforeItsInitIsSentAtOnceOnTheNext) {
  FakeVoice fake;
  // The start and two requests more (audio), then the call drops.
  fake.script("StreamMeeting",
              Script().after_requests(3).finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone before the init")));
  fake.set_default("StreamMeeting", Script()
                                        .on_request_of("audio_chunk")
                                        .send(init_response())
                                        .on_end_of_stream()
                                        .send(result_response())
                                        .hold());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, fake.url(), {{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "100"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  auto calls = fake.wait_for_calls("StreamMeeting", 2, 30s);
  ASSERT_GE(calls.size(), 2u) << p.stderr_text();
  // Audio goes on for a while on the second stream.
  ASSERT_TRUE(fake.wait_for(
      [](const auto& all) {
        std::size_t streams = 0;
        for (const auto& c : all)
          if (c.short_method() == "StreamMeeting" && ++streams == 2) return chunk_ids(c).size() >= 8;
        return false;
      },
      30s))
      << p.stderr_text();
  ASSERT_TRUE(p.send_json(stop_json()));
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 30s)) << p.stderr_text();
  EXPECT_EQ((*final_update(p))["status"], "completed") << final_update(p)->dump();

  calls = fake.calls("StreamMeeting");
  ASSERT_EQ(calls.size(), 2u);
  const auto first = chunk_ids(calls[0]);
  const auto second = chunk_ids(calls[1]);
  // The audio made before the first stream was up may go out in the same moment.
  ASSERT_FALSE(first.empty());
  ASSERT_GT(second.size(), first.size());
  // The chunks the first stream had come again, first, and every chunk after
  // them follows in order.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
  for (std::size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i], second[i - 1] + 1) << i;
  // The start (no people, so no configuration), then the audio held back,
  // all before any init: nothing waited for one.
  const auto& rs = calls[1].requests;
  ASSERT_GE(rs.size(), 2 + first.size());
  EXPECT_TRUE(meeting(rs[0]).has_start());
  for (std::size_t i = 1; i <= first.size(); ++i) EXPECT_TRUE(meeting(rs[i]).has_audio_chunk()) << i;
  // At once: the chunks sent again arrive with the start, long before the
  // next chunk of real-time audio (128 ms) would.
  EXPECT_LT(rs[first.size()].at - calls[1].started, 100ms);
  EXPECT_TRUE(meeting(rs.back()).has_end_of_stream());
}

// A heartbeat the service refuses, even for a reason that would end the
// stream itself, is a broken connection: the worker opens a new stream and
// the meeting completes.
TEST(MeetingStream, ARefusedHeartbeatReconnectsAndTheMeetingCompletes) {
  FakeVoice fake;
  fake.set_default("StreamMeeting", answering());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, fake.url(), {{"TARVEX_VOICE_PING_INTERVAL_MS", "200"}, {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "100"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  ASSERT_TRUE(p.wait_for([&] { return has_status(p, "streaming"); }, 30s)) << p.stderr_text();
  // The next Ping takes the refusal: the heartbeat's, unless the network
  // monitor's check (every 5 s) comes first, in which case it is queued again.
  auto refused_heartbeat = [](const std::vector<fake_voice::CallRecord>& all) {
    for (const auto& c : all)
      if (c.short_method() == "Ping" && c.status && c.status->error_code() == grpc::StatusCode::UNAUTHENTICATED &&
          !c.requests.empty() && c.requests[0].as<pb::PingRequest>().ping() == "ping")
        return true;
    return false;
  };
  for (int attempt = 0; attempt < 5 && !refused_heartbeat(fake.calls()); ++attempt) {
    auto refusals = [](const std::vector<fake_voice::CallRecord>& all) {
      std::size_t n = 0;
      for (const auto& c : all) n += c.short_method() == "Ping" && c.status && !c.status->ok();
      return n;
    };
    const std::size_t before = refusals(fake.calls());
    fake.script("Ping", Script::status(grpc::StatusCode::UNAUTHENTICATED, "token not accepted"));
    ASSERT_TRUE(fake.wait_for([&](const auto& all) { return refusals(all) > before; }, 15s));
  }
  ASSERT_TRUE(refused_heartbeat(fake.calls()));
  ASSERT_TRUE(fake.wait_for_calls("StreamMeeting", 2, 15s).size() >= 2u) << p.stderr_text();
  ASSERT_TRUE(p.send_json(stop_json()));
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 30s)) << p.stderr_text();
  EXPECT_EQ((*final_update(p))["status"], "completed") << final_update(p)->dump();
  EXPECT_EQ(fake.calls("StreamMeeting").size(), 2u);
  const auto warned = log_lines_with(p, "Tarvex Voice gRPC disconnected; reconnecting");
  ASSERT_EQ(warned.size(), 1u) << p.stderr_text();
  EXPECT_NE(warned[0].find("Ping failed: UNAUTHENTICATED: token not accepted"), std::string::npos) << warned[0];
}

// Keep-alive settings of 0 count as unset: the heartbeat has its usual time
// and the one stream lasts the meeting.
TEST(MeetingStream, ZeroKeepAliveSettingsKeepOneStream) {
  FakeVoice fake;
  fake.set_default("StreamMeeting", answering());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, fake.url(),
                            {{"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "0"},
                             {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "0"},
                             {"TARVEX_VOICE_PING_INTERVAL_MS", "200"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  ASSERT_TRUE(p.wait_for([&] { return has_status(p, "streaming"); }, 30s)) << p.stderr_text();
  // A dozen heartbeats.
  ASSERT_TRUE(fake.wait_for(
      [](const auto& all) {
        std::size_t n = 0;
        for (const auto& c : all) n += c.short_method() == "Ping" && c.status && c.status->ok();
        return n >= 12;
      },
      30s));
  ASSERT_TRUE(p.send_json(stop_json()));
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 30s)) << p.stderr_text();
  EXPECT_EQ((*final_update(p))["status"], "completed") << final_update(p)->dump();
  EXPECT_EQ(fake.calls("StreamMeeting").size(), 1u);
  EXPECT_TRUE(log_lines_with(p, "reconnecting").empty()) << p.stderr_text();
}

// A service that never sends its init: the deadline after the end of the
// audio ends the meeting, and its error says what was missing.
TEST(MeetingStream, NoInitEndsTheMeetingSayingItWasMissing) {
  FakeVoice fake;
  fake.set_default("StreamMeeting", Script().hold());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, fake.url(), {{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "2"}}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  ASSERT_TRUE(p.wait_for([&] { return sync_chunks(p) >= 4; }, 30s)) << p.stderr_text();
  ASSERT_FALSE(fake.wait_for_calls("StreamMeeting", 1, 15s).empty());
  ASSERT_TRUE(p.send_json(stop_json()));
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 30s)) << p.stderr_text();
  const Json last = *final_update(p);
  EXPECT_EQ(last["status"], "error");
  EXPECT_EQ(last["error"], "Timed out waiting for MeetingInit after the end of the audio");
  // Never asked to, the worker never sent the end of the stream.
  for (const auto& c : fake.calls("StreamMeeting"))
    for (const auto& r : c.requests) EXPECT_FALSE(meeting(r).has_end_of_stream());
}

// "grpcs://" is no scheme the recorder speaks: it is refused, and neither the
// token nor anything else goes out in clear.
TEST(MeetingStream, AGrpcsUrlIsRefusedAndNothingIsSent) {
  FakeVoice fake;
  fake.set_default("StreamMeeting", answering());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, "grpcs://127.0.0.1:" + std::to_string(fake.port()), {}));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 30s)) << p.stderr_text();
  const Json last = *final_update(p);
  EXPECT_EQ(last["status"], "error");
  EXPECT_NE(last["error"].get<std::string>().find("Invalid Tarvex Voice gRPC URL"), std::string::npos) << last.dump();
  EXPECT_NE(last["error"].get<std::string>().find("scheme \"grpcs\" is not supported"), std::string::npos) << last.dump();
  // The network monitor's checks use the same URL: nothing of theirs either.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fake.calls().empty());
  ASSERT_TRUE(p.send_json(stop_json()));
}

// A service that takes the meeting stream and stops reading it: each stream
// counts as broken once its writes have made no progress for its heartbeat
// limit, the end is reported as it comes, and after Stop the result deadline
// ends the meeting. (The worker's memory is measured in the worker's own
// tests: the recorder's as a whole grows as fast without any stall when the
// machine is busy.)
TEST(MeetingStream, AServiceThatStopsReadingBreaksTheStreamAndTheEndComesInTime) {
  FakeVoice fake;
  // Eight requests read, then none: what the transport still takes fills
  // with noise at real time (about 64 kB a second) within a few seconds.
  fake.set_default("StreamMeeting", Script().after_requests(8).pause_reading().hold());
  testkit::TempDir dir;
  RecorderProcess p(options(dir, fake.url(),
                            {{"TARVEX_VOICE_END_OF_TRANSCRIPT_TIMEOUT_SECONDS", "5"},
                             {"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "1000"},
                             {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "1000"},
                             {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "100"}},
                            kNoise));
  ASSERT_TRUE(p.wait_stderr("RPC server ready"));
  ASSERT_TRUE(p.send_json(start_json()));
  // Two breaks: the second stream stalls too, on the audio it sends again.
  auto breaks = [&] {
    std::vector<Clock::time_point> out;
    for (const auto& [u, at] : updates(p))
      if (u["status"] == "connecting" && !u["error"].is_null()) out.push_back(at);
    return out;
  };
  ASSERT_TRUE(p.wait_for([&] { return breaks().size() >= 2; }, 60s)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(stop_json()));
  const auto stop = Clock::now();
  ASSERT_TRUE(p.wait_for([&] { return final_update(p).has_value(); }, 40s)) << p.stderr_text();

  // The first break comes the limit (2 s) after the stall, which follows the
  // last read once the transport has taken what it can (about 2.5 s of audio).
  const auto calls = fake.calls("StreamMeeting");
  ASSERT_GE(calls.size(), 2u);
  ASSERT_EQ(calls[0].requests.size(), 8u);
  const auto first_break = breaks().front();
  EXPECT_LT(first_break - calls[0].requests.back().at, 8s);
  EXPECT_GT(first_break - calls[0].requests.back().at, 2s);

  Clock::time_point final_at{};
  std::optional<Clock::time_point> waiting_at;
  for (const auto& [u, at] : updates(p)) {
    if (u["status"] == "error" || u["status"] == "completed") final_at = at;
    if (u["status"] == "waiting" && !waiting_at) waiting_at = at;
  }
  EXPECT_LT(final_at - stop, 25s);
  // The end is reported as it reaches the worker, not behind the audio, which
  // a stalled stream never drains (the bound leaves room for the session's
  // own stop under the sanitizers).
  ASSERT_TRUE(waiting_at);
  EXPECT_LT(*waiting_at - stop, 8s);
  const Json last = *final_update(p);
  EXPECT_EQ(last["status"], "error");
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("Timed out")) << last.dump();

  // Every break says it was a stall, of the writes of audio (new or resent).
  for (const auto& b : log_lines_with(p, "Tarvex Voice gRPC disconnected; reconnecting")) {
    EXPECT_NE(b.find("request stream stalled: nothing written for 2000 ms"), std::string::npos) << b;
    EXPECT_TRUE(b.find("Failed to send audio_chunk: ") != std::string::npos ||
                b.find("Failed to send buffered audio: ") != std::string::npos)
        << b;
  }
}
