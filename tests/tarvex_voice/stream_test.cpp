// Streaming calls (bidirectional and client streams) against the fake.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>

#include "support/wait.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/voice_support.hpp"

using namespace tarvex;
using namespace tarvex::voice;
using namespace tarvex::voice_test;
using fake_voice::FakeVoice;
using fake_voice::Script;
using namespace std::chrono_literals;

namespace {

class VoiceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_voice_client_cache();
    auto c = connect(fake_.url());
    ASSERT_TRUE(c) << c.error().debug();
    client_ = *c;
  }
  void TearDown() override { clear_voice_client_cache(); }

  VoiceEnv env_;
  FakeVoice fake_;
  VoiceServiceClient client_;
};

pb::MeetingRequest audio(std::uint64_t sequence_id, std::size_t bytes = 4) {
  pb::MeetingRequest r;
  r.mutable_audio_chunk()->set_mic_audio(std::string(bytes, '\x01'));
  r.mutable_audio_chunk()->set_sys_audio(std::string(bytes, '\x02'));
  r.mutable_audio_chunk()->set_sequence_id(sequence_id);
  return r;
}

pb::MeetingRequest end_of_stream() {
  pb::MeetingRequest r;
  r.mutable_end_of_stream();
  return r;
}

CallOptions with_token(std::string token) {
  CallOptions o;
  o.token = std::move(token);
  return o;
}

TEST_F(VoiceStream, BidirectionalStreamFollowsTheScript) {
  pb::MeetingResponse init;
  init.mutable_init()->mutable_state()->set_sequence_id(-1);
  pb::MeetingResponse result;
  result.mutable_result()->set_audio_time(1.5);
  fake_.script("StreamMeeting", Script().after_requests(1).send(init).on_end_of_stream().send(result).finish());

  struct Seen {
    std::vector<pb::MeetingResponse> responses;
    grpc::Status status;
  };
  auto seen = run([](VoiceServiceClient client) -> asio::awaitable<Seen> {
    Seen out;
    auto call = co_await VoiceCall::start(client, std::string(kStreamMeetingMethod), with_token("tok-1"));
    if (!call) co_return Seen{{}, call.error()};
    pb::MeetingRequest start;
    start.mutable_start()->set_session_id("s1");
    *start.mutable_start()->mutable_otel_carrier() =
        otel_carrier_struct({{"traceparent", "00-1"}, {"baggage", "b"}, {"Zone", "z"}});
    co_await call->send(encode_message(start));
    auto first = co_await read_message<pb::MeetingResponse>(*call);
    if (first && *first) out.responses.push_back(**first);
    for (std::uint64_t i = 0; i < 3; ++i) co_await call->send(encode_message(audio(i)));
    co_await call->send(encode_message(end_of_stream()));
    call->close_send();
    while (auto next = co_await read_message<pb::MeetingResponse>(*call)) {
      if (!*next) break;
      out.responses.push_back(**next);
    }
    out.status = co_await call->finish();
    co_return out;
  }(client_));

  EXPECT_TRUE(seen.status.ok()) << status_text(seen.status);
  ASSERT_EQ(seen.responses.size(), 2u);
  EXPECT_EQ(seen.responses[0].init().state().sequence_id(), -1);
  EXPECT_EQ(seen.responses[1].result().audio_time(), 1.5);

  ASSERT_TRUE(fake_.wait_for([](const auto& calls) { return !calls.empty() && calls[0].ended; }));
  auto call = fake_.calls("StreamMeeting").at(0);
  EXPECT_EQ(call.metadata_values("token"), std::vector<std::string>{"tok-1"});
  ASSERT_EQ(call.requests.size(), 5u);
  EXPECT_EQ(call.requests[0].as<pb::MeetingRequest>().start().session_id(), "s1");
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(call.requests[1 + i].as<pb::MeetingRequest>().audio_chunk().sequence_id(), i);
  // The carrier's keys are in ascending byte order on the wire.
  const std::string& raw = call.requests[0].raw;
  const auto zone = raw.find("Zone"), baggage = raw.find("baggage"), traceparent = raw.find("traceparent");
  ASSERT_NE(traceparent, std::string::npos);
  EXPECT_LT(zone, baggage);
  EXPECT_LT(baggage, traceparent);
}

// gRPC takes a write as soon as its transport has the bytes, flow control or
// not, so the queue's bound is all that holds a fast sender back.
TEST_F(VoiceStream, RequestsGoOutInOrderThroughTheBoundedQueue) {
  constexpr int kRequests = 96;
  pb::SubmitOfflineMeetingResponse submitted;
  submitted.set_job_id("job-1");
  fake_.script("SubmitOfflineMeeting",
               Script().after_requests(1).pause_reading().delay(500ms).resume_reading().on_half_close().send(submitted).finish());

  auto [job, status, most_queued] = run(
      [](VoiceServiceClient client) -> asio::awaitable<std::tuple<std::string, grpc::Status, std::size_t>> {
        CallOptions options;
        options.queue_capacity = 2;
        auto call = co_await VoiceCall::start(client, std::string(kSubmitOfflineMeetingMethod), options);
        if (!call) co_return std::tuple{std::string(), call.error(), std::size_t{0}};
        std::size_t most = 0;
        for (int i = 0; i < kRequests; ++i) {
          if (!co_await call->send(encode_message(audio(static_cast<std::uint64_t>(i), 32 * 1024)))) break;
          most = std::max(most, call->queued());
        }
        call->close_send();
        auto response = co_await read_message<pb::SubmitOfflineMeetingResponse>(*call);
        grpc::Status status = co_await call->finish();
        co_return std::tuple{response && *response ? (*response)->job_id() : std::string(), status, most};
      }(client_));
  EXPECT_TRUE(status.ok()) << status_text(status);
  EXPECT_EQ(job, "job-1");
  EXPECT_LE(most_queued, 2u);
  auto call = fake_.wait_for_calls("SubmitOfflineMeeting", 1).at(0);
  ASSERT_EQ(call.requests.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(call.requests[i].as<pb::MeetingRequest>().audio_chunk().sequence_id(), static_cast<std::uint64_t>(i));
  EXPECT_GE(call.requests[1].at - call.requests[0].at, 400ms) << "the fake paused its reading";
}

TEST_F(VoiceStream, AnEarlyAnswerEndsAClientStream) {
  pb::SubmitOfflineMeetingResponse submitted;
  submitted.set_job_id("early");
  fake_.script("SubmitOfflineMeeting", Script().after_requests(2).send(submitted).finish());
  auto r = run([](VoiceServiceClient client) -> asio::awaitable<std::tuple<std::string, grpc::Status, bool>> {
    auto call = co_await VoiceCall::start(client, std::string(kSubmitOfflineMeetingMethod), {});
    if (!call) co_return std::tuple{std::string(), call.error(), false};
    co_await call->send(encode_message(audio(0)));
    co_await call->send(encode_message(audio(1)));
    auto response = co_await read_message<pb::SubmitOfflineMeetingResponse>(*call);
    auto end = co_await read_message<pb::SubmitOfflineMeetingResponse>(*call);
    grpc::Status status = co_await call->finish();
    bool later = co_await call->send(encode_message(audio(2)));
    co_return std::tuple{response && *response ? (*response)->job_id() : "", status, later || !end || *end};
  }(client_));
  EXPECT_EQ(std::get<0>(r), "early");
  EXPECT_TRUE(std::get<1>(r).ok()) << status_text(std::get<1>(r));
  EXPECT_FALSE(std::get<2>(r)) << "the responses end and no request goes after the end";
}

TEST_F(VoiceStream, AResponseThatDoesNotDecodeEndsTheCall) {
  fake_.script("StreamDictation", Script().after_requests(1).send_raw(std::string("\x12\x03\x09\x00\x00", 5)).hold());
  auto r = run([](VoiceServiceClient client) -> asio::awaitable<std::pair<std::string, grpc::Status>> {
    auto call = co_await VoiceCall::start(client, std::string(kStreamDictationMethod), {});
    if (!call) co_return std::pair{std::string(), call.error()};
    pb::DictationRequest start;
    start.mutable_start()->set_session_id("d1");
    co_await call->send(encode_message(start));
    auto response = co_await read_message<pb::DictationResponse>(*call);
    grpc::Status end = co_await call->finish();
    co_return std::pair{response ? std::string("decoded") : status_text(response.error()), end};
  }(client_));
  EXPECT_EQ(r.first,
            "INTERNAL: failed to decode Protobuf message: StreamDelta.audio_time: DictationResponse.delta: buffer "
            "underflow");
  EXPECT_EQ(r.second.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(fake_.wait_for([](const auto& calls) { return !calls.empty() && calls.back().cancelled; }));
}

TEST_F(VoiceStream, DroppingACallCancelsIt) {
  fake_.script("StreamMeeting", Script::held());
  run([](VoiceServiceClient client) -> asio::awaitable<int> {
    auto call = co_await VoiceCall::start(client, std::string(kStreamMeetingMethod), {});
    if (call) co_await call->send(encode_message(end_of_stream()));
    co_return 0;
  }(client_));
  EXPECT_TRUE(fake_.wait_for([](const auto& calls) { return !calls.empty() && calls.back().ended.has_value(); }));
  EXPECT_TRUE(fake_.calls().back().cancelled);
}

TEST_F(VoiceStream, AReadThatLosesARaceEndsTheCall) {
  using namespace asio::experimental::awaitable_operators;
  fake_.script("StreamMeeting", Script::held());
  auto done = asio::co_spawn(
      asio::make_strand(app_runtime().io()),
      [](VoiceServiceClient client) -> asio::awaitable<std::pair<bool, grpc::Status>> {
        auto call = co_await VoiceCall::start(client, std::string(kStreamMeetingMethod), {});
        if (!call) co_return std::pair{false, call.error()};
        co_await call->send(encode_message(end_of_stream()));
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto first = co_await (call->read() || timer.async_wait(asio::use_awaitable));
        co_return std::pair{first.index() == 1, co_await call->finish()};
      }(client_),
      asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto [timer_won, status] = done.get();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status_text(status);
  EXPECT_TRUE(fake_.wait_for([](const auto& calls) { return !calls.empty() && calls.back().cancelled; }));
}

TEST_F(VoiceStream, ACallOnALostConnectionWasNotReady) {
  fake_.stop();
  ASSERT_TRUE(testkit::eventually([&] { return client_.channel()->GetState(false) != GRPC_CHANNEL_READY; }, 15s));
  auto r = run(voice_ping(client_, pb::PingRequest()));
  ASSERT_FALSE(r);
  // With gRPC's reason for the lost connection.
  EXPECT_EQ(status_text(r.error()), "UNKNOWN: Service was not ready: transport error: channel is TRANSIENT_FAILURE: "
                                    "ipv4:127.0.0.1:" + std::to_string(fake_.port()) +
                                        ": Failed to connect to remote host: Connection refused");
}

}  // namespace
