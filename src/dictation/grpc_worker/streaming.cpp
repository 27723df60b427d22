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

Outcome finished(std::optional<std::string> result_text) { return {Outcome::Kind::Finished, std::move(result_text)}; }
Outcome fatal(std::string text) { return {Outcome::Kind::Fatal, std::move(text)}; }
Outcome disconnected(std::string text) { return {Outcome::Kind::Disconnected, std::move(text)}; }

// A status no reconnection can mend ends the worker instead.
Outcome broken(const char* prefix, const grpc::Status& status) {
  std::string text = prefix + voice::status_text(status);
  if (voice::is_final_status(status.error_code())) return fatal(std::move(text));
  return disconnected(std::move(text));
}

std::optional<Outcome> failed_send(SendResult sent, const char* prefix) {
  if (sent == SendResult::TimedOut) return fatal(kDictationResultTimeout);
  if (sent == SendResult::Refused) return disconnected(std::string(prefix) + kQueueClosed);
  return std::nullopt;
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
      : client_(std::move(client)), settings_(settings), config_(config), input_(input), state_(state), events_(events) {}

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
    // Ends the request stream and the call; the reader sees the end and goes.
    call->close_send();
    call->cancel();
    co_return outcome;
  }

 private:
  asio::awaitable<Outcome> serve(std::shared_ptr<voice::VoiceCall> call) {
    SendResult sent = co_await send(voice::encode_message(build_dictation_start(settings_, state_.view.initialized)));
    if (auto failed = failed_send(sent, "Failed to enqueue DictationStart: ")) co_return std::move(*failed);

    // Frames of a stream that died before its init were never acknowledged
    // either: they wait for this stream's init like a resend.
    state_.resend_pending = state_.view.initialized || !state_.resend_buffer.empty();
    state_.end_of_stream_sent = false;
    state_.result_text.reset();
    input_.read(std::move(call));

    // The heartbeat's first tick is due at once; ticks missed while the
    // stream was busy follow back to back.
    std::optional<StreamClock::time_point> next_tick = StreamClock::now();
    for (;;) {
      if (deadline_passed()) co_return fatal(kDictationResultTimeout);
      auto wake = next_tick;
      if (state_.result_deadline && (!wake || *state_.result_deadline < *wake)) wake = state_.result_deadline;
      input_.wake_at(wake);

      auto event = co_await input_.next();
      std::optional<Outcome> outcome;
      if (auto* input = std::get_if<DictationInput::Input>(&event)) {
        if (!input->message) co_return finished(std::nullopt);
        outcome = co_await on_message(std::move(*input->message));
      } else if (auto* received = std::get_if<DictationInput::Received>(&event)) {
        outcome = co_await on_response(std::move(received->item));
      } else {
        if (deadline_passed()) co_return fatal(kDictationResultTimeout);
        if (next_tick && StreamClock::now() >= *next_tick) {
          next_tick = voice::time_after(*next_tick, config_.ping_interval);
          outcome = co_await ping();
        }
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  void emit(DictationStatus status, bool with_state) {
    std::optional<TranscriptSnapshot> snapshot;
    if (with_state) snapshot = take_snapshot(state_.view);
    send_dictation_state_update(events_, settings_.session_id, status, std::move(snapshot));
  }

  bool deadline_passed() const { return state_.result_deadline && StreamClock::now() >= *state_.result_deadline; }

  asio::awaitable<SendResult> send(std::string bytes) {
    auto sent = co_await input_.send(*call_, std::move(bytes), state_.result_deadline);
    co_return sent;
  }

  // Sends end_of_stream and (re)starts the wait for the result.
  asio::awaitable<std::optional<Outcome>> send_end_of_stream() {
    pb::DictationRequest request;
    request.mutable_end_of_stream();
    const SendResult sent = co_await send(voice::encode_message(request));
    if (auto failed = failed_send(sent, "Failed to send end_of_stream: ")) co_return failed;
    state_.end_of_stream_sent = true;
    state_.result_deadline = voice::time_after(StreamClock::now(), config_.end_of_stream_timeout);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Outcome>> on_message(DictationWorkerMessage message) {
    if (message.kind == DictationWorkerMessage::Kind::EndOfStream) {
      if (state_.end_requested) co_return std::nullopt;
      state_.end_requested = true;
      state_.result_deadline = voice::time_after(StreamClock::now(), config_.end_of_stream_timeout);
      emit(DictationStatus::Waiting, false);
      // Otherwise it follows the next init and its resend, never a resent frame.
      if (state_.view.initialized && !state_.resend_pending && !state_.end_of_stream_sent)
        co_return co_await send_end_of_stream();
      co_return std::nullopt;
    }
    if (state_.end_requested) co_return std::nullopt;
    std::string bytes = state_.resend_pending ? std::string() : audio_request(message.pcm, message.sequence_id);
    buffer_dictation_chunk(state_, config_.reconnect_buffer_max_chunks,
                           BufferedAudioChunk{std::move(message.pcm), message.sequence_id});
    if (state_.resend_pending) co_return std::nullopt;
    const SendResult sent = co_await send(std::move(bytes));
    co_return failed_send(sent, "Failed to send audio_chunk: ");
  }

  asio::awaitable<std::optional<Outcome>> on_response(std::variant<pb::DictationResponse, grpc::Status> item) {
    if (auto* status = std::get_if<grpc::Status>(&item)) {
      if (status->ok()) co_return disconnected("StreamDictation closed by server");
      co_return broken("StreamDictation recv error: ", *status);
    }
    const auto& response = std::get<pb::DictationResponse>(item);
    switch (response.payload_case()) {
      case pb::DictationResponse::kInit:
        co_return co_await on_init(response.init());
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
    emit(DictationStatus::Recording, true);
    if (state_.resend_pending) {
      for (std::size_t i = 0; i < state_.resend_buffer.size(); ++i) {
        const auto& chunk = state_.resend_buffer[i];
        const SendResult sent = co_await send(audio_request(chunk.pcm, chunk.sequence_id));
        if (auto failed = failed_send(sent, "Failed to send buffered audio: ")) co_return failed;
      }
      state_.resend_pending = false;
    }
    if (state_.end_requested && !state_.end_of_stream_sent) co_return co_await send_end_of_stream();
    co_return std::nullopt;
  }

  // The heartbeat, bounded by the keep-alive limits and the result deadline.
  asio::awaitable<std::optional<Outcome>> ping() {
    auto limit = voice::saturating_sum(config_.keepalive_interval, config_.keepalive_timeout);
    auto pong = co_await voice::heartbeat_ping(client_, limit, state_.result_deadline);
    if (pong) co_return std::nullopt;
    if (deadline_passed()) co_return fatal(kDictationResultTimeout);
    co_return broken("Ping failed: ", pong.error());
  }

  VoiceServiceClient client_;
  const DictationWorkerSettings& settings_;
  const DictationStreamConfig& config_;
  DictationInput& input_;
  DictationStreamState& state_;
  EventSender& events_;
  voice::VoiceCall* call_ = nullptr;  // the stream's call, which serve's caller holds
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

void apply_dictation_init_state(DictationStreamState& state, const voice::pb::StreamState& init) {
  apply_stream_state(state.view, init);
  trim_dictation_resend_buffer(state);
}

void apply_dictation_delta(DictationStreamState& state, const voice::pb::StreamDelta& delta) {
  apply_stream_delta(state.view, delta);
  trim_dictation_resend_buffer(state);
}

void buffer_dictation_chunk(DictationStreamState& state, std::uint64_t max, BufferedAudioChunk chunk) {
  if (!state.resend_buffer.empty() && state.resend_buffer.size() >= max) state.resend_buffer.pop_front();
  state.resend_buffer.push_back(std::move(chunk));
}

void trim_dictation_resend_buffer(DictationStreamState& state) {
  const auto acked = state.view.acked_sequence_id;
  if (acked < 0) return;
  std::erase_if(state.resend_buffer,
                [&](const BufferedAudioChunk& c) { return c.sequence_id <= static_cast<std::uint64_t>(acked); });
}

}  // namespace tarvex
