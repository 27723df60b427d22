#include "meeting/grpc_worker/streaming.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "logging.hpp"
#include "meeting/grpc_worker/connection.hpp"
#include "tarvex_voice/grpc.hpp"
#include "tarvex_voice/stream_loop.hpp"
#include "tarvex_voice/token.hpp"

namespace tarvex {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
namespace pb = voice::pb;

constexpr std::string_view kTarget = "tarvex_recorder::meeting::grpc_worker::streaming";
constexpr const char* kResultTimeout = "Timed out waiting for MeetingResult after end_of_stream";

enum class OutcomeKind { Finished, Fatal, Disconnected };
struct StreamOutcome {
  OutcomeKind kind;
  std::string text;
};
StreamOutcome finished() { return {OutcomeKind::Finished, {}}; }
StreamOutcome fatal(std::string text) { return {OutcomeKind::Fatal, std::move(text)}; }
StreamOutcome disconnected(std::string text) { return {OutcomeKind::Disconnected, std::move(text)}; }

// `now + d`, or the clock's end when that cannot be represented.
Clock::time_point after(Clock::time_point now, std::chrono::seconds d) {
  if (d > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + d;
}

// What the reader of one stream hands to the loop.
struct ResponseEnded {
  grpc::Status status;  // OK: the service closed the stream
};
using ResponseItem = std::variant<pb::MeetingResponse, ResponseEnded>;

// Everything the loop waits for arrives in one mailbox, in order, so no wait
// is ever raced and cancelled: a cancelled receive can lose the value that
// completed it at the same moment.
struct InputEvent {
  std::optional<MeetingWorkerMessage> message;  // nullopt: the session's senders are gone
};
struct ResponseEvent {
  std::uint64_t stream;  // responses of an earlier stream are stale
  ResponseItem item;
};
struct TickEvent {
  std::uint64_t arming;  // a tick of an earlier arming is stale
};
using Event = std::variant<InputEvent, ResponseEvent, TickEvent>;

// Moves the session's messages into the mailbox for the worker's whole life;
// owns what it uses, so it may outlive the worker (it then drops what comes).
asio::awaitable<void> forward_input(AsyncReceiver<MeetingWorkerMessage> input, AsyncSender<Event> mailbox) {
  for (;;) {
    auto message = co_await input.async_recv(asio::use_awaitable);
    const bool closed = !message;
    if (!mailbox.send(InputEvent{std::move(message)})) co_return;
    if (closed) co_return;
  }
}

// Reads until the responses end and hands them over in order. Owns its
// share of the call: the stream may end first, and ending the call then ends
// this read.
asio::awaitable<void> read_responses(std::shared_ptr<voice::VoiceCall> call, std::uint64_t stream,
                                     AsyncSender<Event> mailbox) {
  for (;;) {
    auto next = co_await voice::read_message<pb::MeetingResponse>(*call);
    if (!next) {
      (void)mailbox.send(ResponseEvent{stream, ResponseEnded{std::move(next.error())}});
      co_return;
    }
    if (!*next) {
      grpc::Status status = co_await call->finish();
      (void)mailbox.send(ResponseEvent{stream, ResponseEnded{std::move(status)}});
      co_return;
    }
    if (!mailbox.send(ResponseEvent{stream, std::move(**next)})) co_return;
  }
}

enum class SendResult { Sent, Refused, TimedOut };

class LiveMeeting {
 public:
  LiveMeeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
              AsyncReceiver<MeetingWorkerMessage> input)
      : settings_(std::move(settings)),
        config_(config),
        events_(std::move(events)),
        input_(std::move(input)) {
    state_.accumulator = config_accumulator_from_env();
    // The start's people are configured once: seeding them again on every
    // connection would re-run the matching and replace the host's cues.
    if (settings_.people) apply_config_message(state_.accumulator, MeetingWorkerConfigUpdate{settings_.people, {}});
  }

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    auto [mailbox_tx, mailbox_rx] = async_channel<Event>();
    mailbox_tx_ = &mailbox_tx;
    mailbox_rx_ = &mailbox_rx;
    asio::steady_timer backoff(executor), ticker(executor);
    ticker_ = &ticker;
    asio::co_spawn(executor, forward_input(std::move(input_), mailbox_tx), asio::detached);
    std::uint32_t retries = 0;
    std::optional<std::string> last_error;
    for (;;) {
      if (deadline_passed()) {
        emit(MeetingStatus::Error, std::nullopt, kResultTimeout);
        co_return;
      }
      emit(MeetingStatus::Connecting, std::nullopt, last_error);
      auto client = co_await meeting_worker_connect(config_, settings_.grpc_url);
      if (!client) {
        last_error = std::move(client.error());
        if (retries >= config_.reconnect_max_attempts) {
          emit(MeetingStatus::Error, std::nullopt,
               "Tarvex Voice gRPC connect failed after " + std::to_string(retries) + " attempts: " + *last_error);
          co_return;
        }
        ++retries;
        co_await pause(backoff);
        continue;
      }
      retries = 0;
      StreamOutcome outcome = co_await stream(std::move(*client));
      switch (outcome.kind) {
        case OutcomeKind::Finished:
          emit(MeetingStatus::Completed, take_snapshot(state_.view));
          co_return;
        case OutcomeKind::Fatal:
          emit(MeetingStatus::Error, std::nullopt, std::move(outcome.text));
          co_return;
        case OutcomeKind::Disconnected:
          TLOG_WARN(kTarget, "Tarvex Voice gRPC disconnected; reconnecting",
                    {{"session_id", settings_.session_id}, {"reason", log::display(outcome.text)}});
          last_error = std::move(outcome.text);
          co_await pause(backoff);
          break;
      }
    }
  }

 private:
  void emit(MeetingStatus status, std::optional<TranscriptSnapshot> state = std::nullopt,
            std::optional<std::string> error = std::nullopt) {
    send_meeting_state_update(events_, settings_.session_id, status, std::move(state), std::move(error));
  }

  bool deadline_passed() const { return state_.result_deadline && Clock::now() >= *state_.result_deadline; }

  // The backoff, cut short by the result deadline.
  asio::awaitable<void> pause(asio::steady_timer& timer) {
    auto until = Clock::now() + config_.reconnect_backoff;
    if (state_.result_deadline && *state_.result_deadline < until) until = *state_.result_deadline;
    timer.expires_at(until);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // One StreamMeeting call, from its opening to its outcome.
  asio::awaitable<StreamOutcome> stream(VoiceServiceClient client) {
    auto token = check_token_metadata(settings_.token);
    if (!token) co_return fatal(token.error().chain());

    // Named, not a temporary: g++ 12 frees a braced temporary argument of a
    // coroutine twice.
    voice::CallOptions options;
    options.token = std::move(*token);
    auto started = co_await voice::VoiceCall::start(client, std::string(voice::kStreamMeetingMethod), std::move(options));
    if (!started) co_return disconnected("Failed to start StreamMeeting: " + voice::status_text(started.error()));
    auto call = std::make_shared<voice::VoiceCall>(std::move(*started));
    StreamOutcome outcome = co_await serve(client, call);
    // Ends the request stream and the call; the reader sees the end and goes.
    call->close_send();
    call->cancel();
    co_return outcome;
  }

  asio::awaitable<StreamOutcome> serve(VoiceServiceClient client, std::shared_ptr<voice::VoiceCall> call) {
    call_ = call.get();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor);
    limit_ = &limit;

    auto start = build_meeting_start(settings_, state_.view.initialized);
    SendResult sent = co_await send(start);
    if (auto failed = failed_send(sent, "Failed to enqueue MeetingStart: ")) co_return std::move(*failed);

    // Audio of a stream that died before its init has never been
    // acknowledged either: it waits for this stream's init like a resend.
    state_.resend_pending = state_.view.initialized || !state_.resend_buffer.empty();
    state_.end_of_stream_sent = false;

    if (auto config = build_config_stream(state_.accumulator)) {
      sent = co_await send_config(std::move(*config));
      if (auto failed = failed_send(sent, "Failed to send MeetingConfigStream: ")) co_return std::move(*failed);
    }

    const std::uint64_t stream = ++streams_;
    asio::co_spawn(executor, read_responses(call, stream, *mailbox_tx_), asio::detached);

    const bool heartbeat = config_.ping_interval.count() > 0;
    auto next_tick = Clock::now();
    for (;;) {
      if (deadline_passed()) co_return fatal(kResultTimeout);
      auto wake_at = heartbeat ? next_tick : Clock::time_point::max();
      if (state_.result_deadline && *state_.result_deadline < wake_at) wake_at = *state_.result_deadline;
      arm(wake_at);

      auto event = co_await mailbox_rx_->async_recv(asio::use_awaitable);
      if (!event) co_return finished();  // cannot happen: this worker holds a sender
      std::optional<StreamOutcome> outcome;
      if (auto* input = std::get_if<InputEvent>(&*event)) {
        if (!input->message) {
          // A session that has asked for the end still gets its result.
          if (!state_.end_requested) co_return finished();
          continue;
        }
        outcome = co_await on_message(std::move(*input->message));
      } else if (auto* response = std::get_if<ResponseEvent>(&*event)) {
        if (response->stream != stream) continue;
        outcome = co_await on_response(std::move(response->item));
      } else {
        if (std::get<TickEvent>(*event).arming != armings_) continue;
        armed_at_.reset();
        if (deadline_passed()) co_return fatal(kResultTimeout);
        if (heartbeat && Clock::now() >= next_tick) {
          next_tick += config_.ping_interval;
          outcome = co_await ping(client);
        }
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  // One tick into the mailbox at `when`, in place of any earlier arming.
  void arm(Clock::time_point when) {
    if (armed_at_ == when) return;
    armed_at_ = when;
    const std::uint64_t arming = ++armings_;
    ticker_->expires_at(when);
    ticker_->async_wait([mailbox = *mailbox_tx_, arming](std::error_code ec) mutable {
      if (!ec) (void)mailbox.send(TickEvent{arming});
    });
  }

  // Queues one request; waits for room, but never past the result deadline.
  asio::awaitable<SendResult> send(const pb::MeetingRequest& request) {
    std::string bytes = voice::encode_message(request);
    if (!state_.result_deadline) {
      const bool ok = co_await call_->send(std::move(bytes));
      co_return ok ? SendResult::Sent : SendResult::Refused;
    }
    limit_->expires_at(*state_.result_deadline);
    auto raced = co_await (call_->send(std::move(bytes)) || limit_->async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return SendResult::TimedOut;
    co_return std::get<0>(raced) ? SendResult::Sent : SendResult::Refused;
  }

  asio::awaitable<SendResult> send_config(pb::MeetingConfigStream config) {
    pb::MeetingRequest request;
    *request.mutable_config_stream() = std::move(config);
    co_return co_await send(request);
  }

  asio::awaitable<SendResult> send_audio(const MeetingWorkerAudio& audio) {
    pb::MeetingRequest request;
    auto* chunk = request.mutable_audio_chunk();
    chunk->set_mic_audio(std::string(audio.mic_pcm.begin(), audio.mic_pcm.end()));
    chunk->set_sys_audio(std::string(audio.system_pcm.begin(), audio.system_pcm.end()));
    chunk->set_sequence_id(audio.sequence_id);
    co_return co_await send(request);
  }

  // Sends end_of_stream and (re)starts the wait for the result.
  asio::awaitable<std::optional<StreamOutcome>> send_end_of_stream() {
    pb::MeetingRequest request;
    request.mutable_end_of_stream();
    const SendResult sent = co_await send(request);
    if (auto failed = failed_send(sent, "Failed to send end_of_stream: ")) co_return failed;
    state_.end_of_stream_sent = true;
    state_.result_deadline = after(Clock::now(), config_.end_of_transcript_timeout);
    co_return std::nullopt;
  }

  static std::optional<StreamOutcome> failed_send(SendResult sent, const char* prefix) {
    if (sent == SendResult::TimedOut) return fatal(kResultTimeout);
    if (sent == SendResult::Refused) return disconnected(std::string(prefix) + kRequestStreamClosed);
    return std::nullopt;
  }

  asio::awaitable<std::optional<StreamOutcome>> on_message(MeetingWorkerMessage message) {
    const bool was_ending = state_.end_requested;
    record_worker_message(state_, config_.reconnect_buffer_max_chunks, message);
    if (const auto* audio = std::get_if<MeetingWorkerAudio>(&message)) {
      if (state_.end_requested || state_.resend_pending) co_return std::nullopt;
      co_return failed_send(co_await send_audio(*audio), "Failed to send audio_chunk: ");
    }
    if (std::holds_alternative<MeetingWorkerEndOfStream>(message)) {
      if (was_ending) co_return std::nullopt;
      state_.end_requested = true;
      state_.result_deadline = after(Clock::now(), config_.end_of_transcript_timeout);
      emit(MeetingStatus::Waiting);
      if (state_.view.initialized && !state_.resend_pending && !state_.end_of_stream_sent)
        co_return co_await send_end_of_stream();
      co_return std::nullopt;
    }
    if (auto config = build_config_stream(state_.accumulator))
      co_return failed_send(co_await send_config(std::move(*config)), "Failed to send config_stream: ");
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamOutcome>> on_response(ResponseItem item) {
    if (auto* ended = std::get_if<ResponseEnded>(&item)) {
      if (ended->status.ok()) co_return disconnected("StreamMeeting closed by server");
      std::string text = "StreamMeeting recv error: " + voice::status_text(ended->status);
      if (voice::is_final_status(ended->status.error_code())) co_return fatal(std::move(text));
      co_return disconnected(std::move(text));
    }
    auto& response = std::get<pb::MeetingResponse>(item);
    switch (response.payload_case()) {
      case pb::MeetingResponse::kInit:
        co_return co_await on_init(response.init());
      case pb::MeetingResponse::kDelta:
        apply_stream_delta(state_.view, response.delta());
        trim_resend_buffer(state_);
        emit(state_.end_requested ? MeetingStatus::Waiting : MeetingStatus::Streaming, take_snapshot(state_.view));
        co_return std::nullopt;
      case pb::MeetingResponse::kResult:
        co_return finished();
      case pb::MeetingResponse::PAYLOAD_NOT_SET:
        break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamOutcome>> on_init(const pb::MeetingInit& init) {
    if (!init.has_state()) co_return fatal("MeetingInit missing state");
    apply_stream_state(state_.view, init.state());
    trim_resend_buffer(state_);
    emit(MeetingStatus::Streaming, take_snapshot(state_.view));
    if (state_.resend_pending) {
      for (std::size_t i = 0; i < state_.resend_buffer.size(); ++i) {
        const SendResult sent = co_await send_audio(state_.resend_buffer[i]);
        if (auto outcome = failed_send(sent, "Failed to send buffered audio: ")) co_return outcome;
      }
      state_.resend_pending = false;
    }
    if (state_.end_requested && !state_.end_of_stream_sent) co_return co_await send_end_of_stream();
    co_return std::nullopt;
  }

  // The heartbeat: a token-less Ping on the stream's client, bounded by the
  // keep-alive limits (a stalled connection would hold it for ever) and by
  // the result deadline.
  // A status no reconnection can mend ends the worker: a service that answers
  // every Ping so would otherwise break each new stream at its first beat.
  asio::awaitable<std::optional<StreamOutcome>> ping(VoiceServiceClient client) {
    auto limit = voice::saturating_sum(config_.keepalive_interval, config_.keepalive_timeout);
    auto pong = co_await voice::heartbeat_ping(std::move(client), limit, state_.result_deadline);
    if (pong) co_return std::nullopt;
    if (deadline_passed()) co_return fatal(kResultTimeout);
    std::string text = "Ping failed: " + voice::status_text(pong.error());
    if (voice::is_final_status(pong.error().error_code())) co_return fatal(std::move(text));
    co_return disconnected(std::move(text));
  }

  MeetingWorkerSettings settings_;
  MeetingStreamConfig config_;
  EventSender events_;
  AsyncReceiver<MeetingWorkerMessage> input_;
  MeetingStreamState state_;
  // The mailbox and the ticker, which live in run's frame.
  AsyncSender<Event>* mailbox_tx_ = nullptr;
  AsyncReceiver<Event>* mailbox_rx_ = nullptr;
  asio::steady_timer* ticker_ = nullptr;
  std::optional<Clock::time_point> armed_at_;
  std::uint64_t armings_ = 0;
  std::uint64_t streams_ = 0;
  voice::VoiceCall* call_ = nullptr;     // the current stream's call
  asio::steady_timer* limit_ = nullptr;  // the current stream's deadline timer for sends
};

}  // namespace

void record_worker_message(MeetingStreamState& state, std::uint64_t buffer_capacity,
                           const MeetingWorkerMessage& message) {
  if (state.end_requested) return;
  if (const auto* audio = std::get_if<MeetingWorkerAudio>(&message)) {
    const auto acked = state.view.acked_sequence_id;
    if (acked >= 0 && static_cast<std::uint64_t>(acked) >= audio->sequence_id) return;
    if (!state.resend_buffer.empty() && state.resend_buffer.size() >= buffer_capacity) state.resend_buffer.pop_front();
    state.resend_buffer.push_back(*audio);
    return;
  }
  apply_config_message(state.accumulator, message);
}

void trim_resend_buffer(MeetingStreamState& state) {
  const auto acked = state.view.acked_sequence_id;
  if (acked < 0) return;
  std::erase_if(state.resend_buffer,
                [&](const MeetingWorkerAudio& a) { return a.sequence_id <= static_cast<std::uint64_t>(acked); });
}

asio::awaitable<void> run_live_meeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                                       AsyncReceiver<MeetingWorkerMessage> input) {
  LiveMeeting live(std::move(settings), config, std::move(events), std::move(input));
  co_await live.run();
}

}  // namespace tarvex
