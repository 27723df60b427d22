#include "dictation/grpc_worker/streaming.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "dictation/grpc_worker/connection.hpp"
#include "tarvex_voice/grpc.hpp"
#include "tarvex_voice/token.hpp"

namespace tarvex {
namespace {

namespace pb = voice::pb;
using voice::SendResult;
using voice::StreamClock;
using Outcome = DictationStreamOutcome;

// What a refused request is told: the call no longer takes requests.
constexpr const char* kQueueClosed = "request stream closed";

constexpr const char* kStartFailed = "Failed to enqueue DictationStart: ";
constexpr const char* kAudioFailed = "Failed to send audio_chunk: ";
constexpr const char* kResendFailed = "Failed to send buffered audio: ";
constexpr const char* kEndFailed = "Failed to send end_of_stream: ";

Outcome finished(std::optional<std::string> result_text) { return {Outcome::Kind::Finished, std::move(result_text)}; }
Outcome fatal(std::string text) { return {Outcome::Kind::Fatal, std::move(text)}; }
Outcome disconnected(std::string text) { return {Outcome::Kind::Disconnected, std::move(text)}; }

// A status no reconnection can mend ends the worker instead.
Outcome broken(const char* prefix, const grpc::Status& status) {
  std::string text = prefix + voice::status_text(status);
  if (voice::is_final_status(status.error_code())) return fatal(std::move(text));
  return disconnected(std::move(text));
}

std::string audio_request(const std::vector<std::uint8_t>& pcm, std::uint64_t sequence_id) {
  pb::DictationRequest request;
  auto* chunk = request.mutable_audio_chunk();
  chunk->set_audio(std::string(pcm.begin(), pcm.end()));
  chunk->set_sequence_id(sequence_id);
  return voice::encode_message(request);
}

class DictationStream {
 public:
  DictationStream(VoiceServiceClient client, const DictationWorkerSettings& settings,
                  const DictationStreamConfig& config, DictationInput& input, DictationStreamState& state,
                  EventSender& events)
      : client_(std::move(client)),
        settings_(settings),
        config_(config),
        input_(input),
        state_(state),
        events_(events),
        limit_(voice::heartbeat_limit(config.keepalive_interval, config.keepalive_timeout)) {}

  asio::awaitable<Outcome> run() {
    auto token = check_token_metadata(settings_.token);
    if (!token) co_return fatal(token.error().chain());
    // Named, not a temporary: g++ 12 frees a braced temporary argument of a
    // coroutine twice.
    voice::CallOptions options;
    options.token = std::move(*token);
    auto started =
        co_await voice::VoiceCall::start(client_, std::string(voice::kStreamDictationMethod), std::move(options));
    if (!started) co_return broken("Failed to start StreamDictation: ", started.error());
    auto call = std::make_shared<voice::VoiceCall>(std::move(*started));
    call_ = call.get();
    Outcome outcome = co_await serve(call);
    note_end_written();
    // Ends the request stream and the call; the reader sees the end and goes.
    call->close_send();
    call->cancel();
    co_return outcome;
  }

 private:
  asio::awaitable<Outcome> serve(std::shared_ptr<voice::VoiceCall> call) {
    SendResult sent =
        co_await send(voice::encode_message(build_dictation_start(settings_, state_.view.initialized)), kStartFailed);
    if (auto failed = failed_send(sent, kStartFailed)) co_return std::move(*failed);

    state_.resend_pending = state_.view.initialized;
    state_.end_of_stream_sent = false;
    state_.result_text.reset();
    input_.read(std::move(call));

    // Nothing to resume before any init: the frames of a stream that ended
    // before its init go out at once, and the new frames right after them.
    if (!state_.resend_pending) {
      if (auto failed = co_await flush(kResendFailed)) co_return std::move(*failed);
    }

    // The heartbeat's first tick is due at once; ticks missed while the
    // stream was busy follow back to back.
    std::optional<StreamClock::time_point> next_tick = StreamClock::now();
    for (;;) {
      if (deadline_passed()) co_return fatal(timeout_text());
      const auto stalls_at = voice::stall_point(*call_, limit_);
      if (stalls_at && StreamClock::now() >= *stalls_at) co_return disconnected(stalled());
      auto wake = next_tick;
      for (const auto& at : {state_.result_deadline, stalls_at})
        if (at && (!wake || *at < *wake)) wake = at;
      input_.wake_at(wake);

      auto event = co_await input_.next();
      std::optional<Outcome> outcome;
      if (auto* input = std::get_if<DictationInput::Input>(&event)) {
        if (!input->message) co_return finished(std::nullopt);
        outcome = co_await on_message(std::move(*input->message));
      } else if (std::holds_alternative<DictationInput::Buffered>(event)) {
        // While the resend waits for this stream's init, new frames wait with it.
        if (!state_.resend_pending) outcome = co_await flush(kAudioFailed);
      } else if (auto* received = std::get_if<DictationInput::Received>(&event)) {
        outcome = co_await on_response(std::move(received->item));
      } else if (next_tick && StreamClock::now() >= *next_tick) {
        next_tick = voice::time_after(*next_tick, config_.ping_interval);
        outcome = co_await ping();
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  void emit(DictationStatus status, bool with_state) {
    std::optional<TranscriptSnapshot> snapshot;
    if (with_state) snapshot = take_snapshot(state_.view);
    send_dictation_state_update(events_, settings_.session_id, status, std::move(snapshot));
  }

  // Once end_of_stream has been written the first time, the service gets the
  // whole time from then on. Not again on a later stream: streams that keep
  // breaking after it would hold the dictation for ever.
  void note_end_written() {
    if (!state_.end_of_stream_sent || state_.end_of_stream_written) return;
    auto written = call_->marked_written_at();
    if (!written) return;
    state_.end_of_stream_written = true;
    state_.result_deadline = voice::time_after(*written, config_.end_of_stream_timeout);
  }

  bool deadline_passed() {
    note_end_written();
    return state_.result_deadline && StreamClock::now() >= *state_.result_deadline;
  }

  // What the result deadline cut short.
  const char* timeout_text() const {
    if (state_.end_of_stream_written) return kDictationResultTimeout;
    if (!stream_has_init_) return kDictationInitTimeout;
    return voice::kTimedOutSendingEnd;
  }

  asio::awaitable<SendResult> send(std::string bytes, const char* what, bool marked = false) {
    DictationInput::Deadline deadline = [this] {
      note_end_written();
      return state_.result_deadline;
    };
    auto sent = co_await input_.send(*call_, std::move(bytes), std::move(deadline), limit_, what, marked);
    co_return sent;
  }

  std::string stalled() const {
    auto pending = call_->pending_write();
    return voice::stalled_text(pending.value_or(voice::VoiceCall::PendingWrite{{}, kAudioFailed}), limit_);
  }

  std::optional<Outcome> failed_send(SendResult sent, const char* prefix) const {
    if (sent == SendResult::TimedOut) return fatal(timeout_text());
    if (sent == SendResult::Stalled) return disconnected(stalled());
    if (sent == SendResult::Refused) return disconnected(std::string(prefix) + kQueueClosed);
    return std::nullopt;
  }

  // Queues the buffered frames this stream has not had yet, oldest first.
  // The buffer may change while a send waits: the next frame is looked up anew.
  asio::awaitable<std::optional<Outcome>> flush(const char* what) {
    for (;;) {
      const BufferedAudioChunk* next = nullptr;
      for (const auto& c : state_.resend_buffer)
        if (!last_queued_ || c.sequence_id > *last_queued_) {
          next = &c;
          break;
        }
      if (!next) co_return std::nullopt;
      last_queued_ = next->sequence_id;
      std::string request = audio_request(next->pcm, next->sequence_id);
      // `next` may go from the buffer here.
      voice::note_sent_from_resend_buffer(state_.resend_buffer, config_.reconnect_buffer_max_chunks, state_.newest_sent,
                                          *last_queued_);
      const SendResult sent = co_await send(std::move(request), what);
      if (auto failed = failed_send(sent, what)) co_return failed;
    }
  }

  // Sends end_of_stream once the session asked for it and this stream may
  // take it: after an init, after every buffered frame.
  asio::awaitable<std::optional<Outcome>> send_end_of_stream_when_due() {
    if (!state_.end_requested || state_.end_of_stream_sent || !state_.view.initialized || state_.resend_pending)
      co_return std::nullopt;
    if (auto failed = co_await flush(kAudioFailed)) co_return failed;
    pb::DictationRequest request;
    request.mutable_end_of_stream();
    const SendResult sent = co_await send(voice::encode_message(request), kEndFailed, true);
    if (auto failed = failed_send(sent, kEndFailed)) co_return failed;
    state_.end_of_stream_sent = true;
    co_return std::nullopt;
  }

  // Only the end comes here: the arrival keeps the frames.
  asio::awaitable<std::optional<Outcome>> on_message(DictationWorkerMessage message) {
    if (message.kind != DictationWorkerMessage::Kind::EndOfStream) co_return std::nullopt;
    // Otherwise it follows the next init and its resend, never a resent frame.
    auto failed = co_await send_end_of_stream_when_due();
    co_return failed;
  }

  asio::awaitable<std::optional<Outcome>> on_response(std::variant<pb::DictationResponse, grpc::Status> item) {
    if (auto* status = std::get_if<grpc::Status>(&item)) {
      if (status->ok()) co_return disconnected("StreamDictation closed by server");
      co_return broken("StreamDictation recv error: ", *status);
    }
    const auto& response = std::get<pb::DictationResponse>(item);
    switch (response.payload_case()) {
      case pb::DictationResponse::kInit: {
        auto outcome = co_await on_init(response.init());
        co_return outcome;
      }
      case pb::DictationResponse::kDelta:
        apply_dictation_delta(state_, response.delta());
        emit(state_.end_requested ? DictationStatus::Waiting : DictationStatus::Recording, true);
        co_return std::nullopt;
      case pb::DictationResponse::kResult: {
        const auto& result = response.result();
        if (result.content_case() == pb::DictationResult::kText) state_.result_text = result.text();
        if (result.content_case() == pb::DictationResult::kEditedText) state_.result_text = result.edited_text();
        co_return finished(state_.result_text);
      }
      case pb::DictationResponse::PAYLOAD_NOT_SET:
        break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Outcome>> on_init(const pb::DictationInitState& init) {
    if (!init.has_state()) co_return fatal("DictationInit missing state");
    apply_dictation_init_state(state_, init.state());
    stream_has_init_ = true;
    emit(DictationStatus::Recording, true);
    if (state_.resend_pending) {
      state_.resend_pending = false;
      if (auto failed = co_await flush(kResendFailed)) co_return failed;
    }
    auto failed = co_await send_end_of_stream_when_due();
    co_return failed;
  }

  // The heartbeat, bounded by the keep-alive limits and the result deadline.
  // It carries no token, so whatever its status, a failed one is a broken
  // connection.
  asio::awaitable<std::optional<Outcome>> ping() {
    auto pong = co_await voice::heartbeat_ping(client_, limit_, state_.result_deadline);
    if (pong) co_return std::nullopt;
    if (deadline_passed()) co_return fatal(timeout_text());
    co_return disconnected("Ping failed: " + voice::status_text(pong.error()));
  }

  VoiceServiceClient client_;
  const DictationWorkerSettings& settings_;
  const DictationStreamConfig& config_;
  DictationInput& input_;
  DictationStreamState& state_;
  EventSender& events_;
  const std::chrono::milliseconds limit_;  // the heartbeat limit
  voice::VoiceCall* call_ = nullptr;       // the stream's call, which run() holds
  bool stream_has_init_ = false;
  std::optional<std::uint64_t> last_queued_;  // the newest frame queued on this stream
};

}  // namespace

asio::awaitable<DictationStreamOutcome> run_dictation_stream(VoiceServiceClient client,
                                                             const DictationWorkerSettings& settings,
                                                             const DictationStreamConfig& config, DictationInput& input,
                                                             DictationStreamState& state, EventSender& events) {
  DictationStream stream(std::move(client), settings, config, input, state, events);
  auto outcome = co_await stream.run();
  co_return outcome;
}

voice::Arrival dictation_arrival(DictationStreamState& state, const DictationStreamConfig& config,
                                 DictationWorkerMessage& message) {
  if (message.kind == DictationWorkerMessage::Kind::EndOfStream) {
    if (state.end_requested) return voice::Arrival::Dropped;
    state.end_requested = true;
    state.result_deadline = voice::time_after(StreamClock::now(), config.end_of_stream_timeout);
    return voice::Arrival::Pass;
  }
  if (state.end_requested) return voice::Arrival::Dropped;
  buffer_dictation_chunk(state, config.reconnect_buffer_max_chunks,
                         BufferedAudioChunk{std::move(message.pcm), message.sequence_id});
  return voice::Arrival::Buffered;
}

const char* dictation_timeout_between_streams(const DictationStreamState& state) {
  return state.end_of_stream_written ? kDictationResultTimeout : voice::kTimedOutConnecting;
}

void apply_dictation_init_state(DictationStreamState& state, const voice::pb::StreamState& init) {
  apply_stream_state(state.view, init);
  trim_dictation_resend_buffer(state);
}

void apply_dictation_delta(DictationStreamState& state, const voice::pb::StreamDelta& delta) {
  apply_stream_delta(state.view, delta);
  trim_dictation_resend_buffer(state);
}

void buffer_dictation_chunk(DictationStreamState& state, std::uint64_t max, BufferedAudioChunk chunk) {
  voice::make_room_in_resend_buffer(state.resend_buffer, max, state.newest_sent);
  state.resend_buffer.push_back(std::move(chunk));
}

void trim_dictation_resend_buffer(DictationStreamState& state) {
  const auto acked = state.view.acked_sequence_id;
  if (acked < 0) return;
  std::erase_if(state.resend_buffer,
                [&](const BufferedAudioChunk& c) { return c.sequence_id <= static_cast<std::uint64_t>(acked); });
}

}  // namespace tarvex
