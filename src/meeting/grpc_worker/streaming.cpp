#include "meeting/grpc_worker/streaming.hpp"

#include <asio/this_coro.hpp>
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

using Clock = voice::StreamClock;
using voice::Arrival;
using voice::SendResult;
namespace pb = voice::pb;
using MeetingInput = voice::StreamLoop<MeetingWorkerMessage, pb::MeetingResponse>;

constexpr std::string_view kTarget = "tarvex_recorder::meeting::grpc_worker::streaming";
constexpr const char* kResultTimeout = "Timed out waiting for MeetingResult after end_of_stream";
constexpr const char* kInitTimeout = "Timed out waiting for MeetingInit after the end of the audio";

constexpr const char* kStartFailed = "Failed to enqueue MeetingStart: ";
constexpr const char* kFirstConfigFailed = "Failed to send MeetingConfigStream: ";
constexpr const char* kConfigFailed = "Failed to send config_stream: ";
constexpr const char* kAudioFailed = "Failed to send audio_chunk: ";
constexpr const char* kResendFailed = "Failed to send buffered audio: ";
constexpr const char* kEndFailed = "Failed to send end_of_stream: ";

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

std::string audio_request(const MeetingWorkerAudio& audio) {
  pb::MeetingRequest request;
  auto* chunk = request.mutable_audio_chunk();
  chunk->set_mic_audio(std::string(audio.mic_pcm.begin(), audio.mic_pcm.end()));
  chunk->set_sys_audio(std::string(audio.system_pcm.begin(), audio.system_pcm.end()));
  chunk->set_sequence_id(audio.sequence_id);
  return voice::encode_message(request);
}

class LiveMeeting {
 public:
  LiveMeeting(const asio::any_io_executor& executor, MeetingWorkerSettings settings, MeetingStreamConfig config,
              EventSender events, AsyncReceiver<MeetingWorkerMessage> input)
      : settings_(std::move(settings)),
        config_(config),
        events_(std::move(events)),
        limit_(voice::heartbeat_limit(config_.keepalive_interval, config_.keepalive_timeout)),
        input_(executor, std::move(input), [this](MeetingWorkerMessage& m) { return arrive(m); }) {
    state_.accumulator = config_accumulator_from_env();
    // The start's people are configured once: seeding them again on every
    // connection would re-run the matching and replace the host's cues.
    if (settings_.people) apply_config_message(state_.accumulator, MeetingWorkerConfigUpdate{settings_.people, {}});
  }

  asio::awaitable<void> run() {
    std::uint32_t retries = 0;
    std::optional<std::string> last_error;
    for (;;) {
      if (deadline_passed()) {
        emit(MeetingStatus::Error, std::nullopt, timeout_text());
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
        co_await input_.pause(config_.reconnect_backoff, state_.result_deadline);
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
          co_await input_.pause(config_.reconnect_backoff, state_.result_deadline);
          break;
      }
    }
  }

 private:
  // The session's messages as they reach the worker: the end starts the wait
  // for the result (and is reported) at once, and audio goes into the resend
  // buffer, so that neither waits behind requests a stalled stream does not
  // take.
  Arrival arrive(const MeetingWorkerMessage& message) {
    if (std::holds_alternative<MeetingWorkerEndOfStream>(message)) {
      if (state_.end_requested) return Arrival::Dropped;
      state_.end_requested = true;
      state_.result_deadline = after(Clock::now(), config_.end_of_transcript_timeout);
      emit(MeetingStatus::Waiting);
      return Arrival::Pass;
    }
    const bool audio = std::holds_alternative<MeetingWorkerAudio>(message);
    if (audio && state_.end_requested) return Arrival::Dropped;
    if (record_worker_message(state_, config_.reconnect_buffer_max_chunks, message)) return Arrival::Buffered;
    // Audio the service has acknowledged already is still forwarded; a
    // configuration change still streams the cues.
    return Arrival::Pass;
  }

  void emit(MeetingStatus status, std::optional<TranscriptSnapshot> state = std::nullopt,
            std::optional<std::string> error = std::nullopt) {
    send_meeting_state_update(events_, settings_.session_id, status, std::move(state), std::move(error));
  }

  // Once end_of_stream has been written the first time, the service gets the
  // whole time from then on. Not again on a later stream: streams that keep
  // breaking after it would hold the meeting for ever.
  void note_end_written() {
    if (!call_ || !state_.end_of_stream_sent || state_.end_of_stream_written) return;
    auto written = call_->marked_written_at();
    if (!written) return;
    state_.end_of_stream_written = true;
    state_.result_deadline = after(*written, config_.end_of_transcript_timeout);
  }

  bool deadline_passed() {
    note_end_written();
    return state_.result_deadline && Clock::now() >= *state_.result_deadline;
  }

  // What the result deadline cut short.
  const char* timeout_text() const {
    if (state_.end_of_stream_written) return kResultTimeout;
    if (!call_) return voice::kTimedOutConnecting;
    if (!stream_has_init_) return kInitTimeout;
    return voice::kTimedOutSendingEnd;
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
    call_ = call.get();
    stream_has_init_ = false;
    last_queued_.reset();
    StreamOutcome outcome = co_await serve(client, call);
    note_end_written();
    call_ = nullptr;
    // Ends the request stream and the call; the reader sees the end and goes.
    call->close_send();
    call->cancel();
    co_return outcome;
  }

  asio::awaitable<StreamOutcome> serve(VoiceServiceClient client, std::shared_ptr<voice::VoiceCall> call) {
    SendResult sent = co_await send(voice::encode_message(build_meeting_start(settings_, state_.view.initialized)),
                                    kStartFailed);
    if (auto failed = failed_send(sent, kStartFailed)) co_return std::move(*failed);

    state_.resend_pending = state_.view.initialized;
    state_.end_of_stream_sent = false;

    if (auto config = build_config_stream(state_.accumulator)) {
      sent = co_await send_config(std::move(*config), kFirstConfigFailed);
      if (auto failed = failed_send(sent, kFirstConfigFailed)) co_return std::move(*failed);
    }
    input_.read(std::move(call));

    // Nothing to resume before any init: the audio of a stream that ended
    // before its init goes out at once, and the new audio right after it.
    if (!state_.resend_pending) {
      if (auto failed = co_await flush(kResendFailed)) co_return std::move(*failed);
    }

    const bool heartbeat = config_.ping_interval.count() > 0;
    auto next_tick = Clock::now();
    for (;;) {
      if (deadline_passed()) co_return fatal(timeout_text());
      const auto stalls_at = voice::stall_point(*call_, limit_);
      if (stalls_at && Clock::now() >= *stalls_at) co_return disconnected(stalled());
      std::optional<Clock::time_point> wake;
      if (heartbeat) wake = next_tick;
      for (const auto& at : {state_.result_deadline, stalls_at})
        if (at && (!wake || *at < *wake)) wake = at;
      input_.wake_at(wake);

      auto event = co_await input_.next();
      std::optional<StreamOutcome> outcome;
      if (auto* input = std::get_if<MeetingInput::Input>(&event)) {
        if (!input->message) {
          // A session that has asked for the end still gets its result.
          if (!state_.end_requested) co_return finished();
          continue;
        }
        outcome = co_await on_message(std::move(*input->message));
      } else if (std::holds_alternative<MeetingInput::Buffered>(event)) {
        // While the resend waits for this stream's init, new audio waits with it.
        if (!state_.resend_pending) outcome = co_await flush(kAudioFailed);
      } else if (auto* received = std::get_if<MeetingInput::Received>(&event)) {
        outcome = co_await on_response(std::move(received->item));
      } else if (heartbeat && Clock::now() >= next_tick) {
        next_tick += config_.ping_interval;
        outcome = co_await ping(client);
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  // Queues one request; waits for room, but never past the result deadline
  // nor past the heartbeat limit without any write finishing.
  asio::awaitable<SendResult> send(std::string bytes, const char* what, bool marked = false) {
    MeetingInput::Deadline deadline = [this] {
      note_end_written();
      return state_.result_deadline;
    };
    auto sent = co_await input_.send(*call_, std::move(bytes), std::move(deadline), limit_, what, marked);
    co_return sent;
  }

  asio::awaitable<SendResult> send_config(pb::MeetingConfigStream config, const char* what) {
    pb::MeetingRequest request;
    *request.mutable_config_stream() = std::move(config);
    auto sent = co_await send(voice::encode_message(request), what);
    co_return sent;
  }

  // Queues the buffered audio this stream has not had yet, oldest first. The
  // buffer may change while a send waits: the next chunk is looked up anew.
  asio::awaitable<std::optional<StreamOutcome>> flush(const char* what) {
    for (;;) {
      const MeetingWorkerAudio* next = nullptr;
      for (const auto& a : state_.resend_buffer)
        if (!last_queued_ || a.sequence_id > *last_queued_) {
          next = &a;
          break;
        }
      if (!next) co_return std::nullopt;
      last_queued_ = next->sequence_id;
      std::string request = audio_request(*next);
      // `next` may go from the buffer here.
      voice::note_sent_from_resend_buffer(state_.resend_buffer, config_.reconnect_buffer_max_chunks, state_.newest_sent,
                                          *last_queued_);
      const SendResult sent = co_await send(std::move(request), what);
      if (auto failed = failed_send(sent, what)) co_return failed;
    }
  }

  // Sends end_of_stream once the session asked for it and this stream may
  // take it: after an init, after every buffered chunk.
  asio::awaitable<std::optional<StreamOutcome>> send_end_of_stream_when_due() {
    if (!state_.end_requested || state_.end_of_stream_sent || !state_.view.initialized || state_.resend_pending)
      co_return std::nullopt;
    if (auto failed = co_await flush(kAudioFailed)) co_return failed;
    pb::MeetingRequest request;
    request.mutable_end_of_stream();
    const SendResult sent = co_await send(voice::encode_message(request), kEndFailed, true);
    if (auto failed = failed_send(sent, kEndFailed)) co_return failed;
    state_.end_of_stream_sent = true;
    co_return std::nullopt;
  }

  std::string stalled() const {
    auto pending = call_->pending_write();
    return voice::stalled_text(pending.value_or(voice::VoiceCall::PendingWrite{{}, kAudioFailed}), limit_);
  }

  std::optional<StreamOutcome> failed_send(SendResult sent, const char* prefix) const {
    if (sent == SendResult::TimedOut) return fatal(timeout_text());
    if (sent == SendResult::Stalled) return disconnected(stalled());
    if (sent == SendResult::Refused) return disconnected(std::string(prefix) + kRequestStreamClosed);
    return std::nullopt;
  }

  // A message the arrival left for the loop (its bookkeeping is done).
  asio::awaitable<std::optional<StreamOutcome>> on_message(MeetingWorkerMessage message) {
    if (const auto* audio = std::get_if<MeetingWorkerAudio>(&message)) {
      if (state_.end_requested || state_.resend_pending) co_return std::nullopt;
      if (auto failed = co_await flush(kAudioFailed)) co_return failed;
      const SendResult sent = co_await send(audio_request(*audio), kAudioFailed);
      co_return failed_send(sent, kAudioFailed);
    }
    if (std::holds_alternative<MeetingWorkerEndOfStream>(message)) {
      // Otherwise it follows the next init and its resend, never a re-sent chunk.
      auto failed = co_await send_end_of_stream_when_due();
      co_return failed;
    }
    if (auto config = build_config_stream(state_.accumulator)) {
      const SendResult sent = co_await send_config(std::move(*config), kConfigFailed);
      co_return failed_send(sent, kConfigFailed);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamOutcome>> on_response(std::variant<pb::MeetingResponse, grpc::Status> item) {
    if (auto* status = std::get_if<grpc::Status>(&item)) {
      if (status->ok()) co_return disconnected("StreamMeeting closed by server");
      std::string text = "StreamMeeting recv error: " + voice::status_text(*status);
      if (voice::is_final_status(status->error_code())) co_return fatal(std::move(text));
      co_return disconnected(std::move(text));
    }
    auto& response = std::get<pb::MeetingResponse>(item);
    switch (response.payload_case()) {
      case pb::MeetingResponse::kInit: {
        auto outcome = co_await on_init(response.init());
        co_return outcome;
      }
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
    stream_has_init_ = true;
    emit(MeetingStatus::Streaming, take_snapshot(state_.view));
    if (state_.resend_pending) {
      state_.resend_pending = false;
      if (auto failed = co_await flush(kResendFailed)) co_return failed;
    }
    auto failed = co_await send_end_of_stream_when_due();
    co_return failed;
  }

  // The heartbeat: a token-less Ping on the stream's client, bounded by the
  // keep-alive limits (a stalled connection would hold it for ever) and by
  // the result deadline. It says nothing of the meeting's credentials, so
  // whatever its status, a failed one is a broken connection.
  asio::awaitable<std::optional<StreamOutcome>> ping(VoiceServiceClient client) {
    auto pong = co_await voice::heartbeat_ping(std::move(client), limit_, state_.result_deadline);
    if (pong) co_return std::nullopt;
    if (deadline_passed()) co_return fatal(timeout_text());
    co_return disconnected("Ping failed: " + voice::status_text(pong.error()));
  }

  MeetingWorkerSettings settings_;
  MeetingStreamConfig config_;
  EventSender events_;
  const std::chrono::milliseconds limit_;  // the heartbeat limit
  MeetingStreamState state_;
  voice::VoiceCall* call_ = nullptr;      // the current stream's call, which stream() holds
  bool stream_has_init_ = false;          // the current stream has had its init
  std::optional<std::uint64_t> last_queued_;  // the newest chunk queued on the current stream
  // Last: it calls arrive() until it goes, and goes first.
  MeetingInput input_;
};

}  // namespace

bool record_worker_message(MeetingStreamState& state, std::uint64_t buffer_capacity,
                           const MeetingWorkerMessage& message) {
  if (state.end_requested) return false;
  if (const auto* audio = std::get_if<MeetingWorkerAudio>(&message)) {
    const auto acked = state.view.acked_sequence_id;
    if (acked >= 0 && static_cast<std::uint64_t>(acked) >= audio->sequence_id) return false;
    voice::make_room_in_resend_buffer(state.resend_buffer, buffer_capacity, state.newest_sent);
    state.resend_buffer.push_back(*audio);
    return true;
  }
  apply_config_message(state.accumulator, message);
  return false;
}

void trim_resend_buffer(MeetingStreamState& state) {
  const auto acked = state.view.acked_sequence_id;
  if (acked < 0) return;
  std::erase_if(state.resend_buffer,
                [&](const MeetingWorkerAudio& a) { return a.sequence_id <= static_cast<std::uint64_t>(acked); });
}

asio::awaitable<void> run_live_meeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                                       AsyncReceiver<MeetingWorkerMessage> input) {
  auto executor = co_await asio::this_coro::executor;
  LiveMeeting live(executor, std::move(settings), config, std::move(events), std::move(input));
  co_await live.run();
}

}  // namespace tarvex
