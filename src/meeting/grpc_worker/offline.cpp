#include "meeting/grpc_worker/offline.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include "logging.hpp"
#include "meeting/grpc_worker/config_accumulator.hpp"
#include "meeting/grpc_worker/connection.hpp"
#include "meeting/grpc_worker/events.hpp"
#include "tarvex_voice/token.hpp"

namespace tarvex {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
namespace pb = voice::pb;

constexpr std::string_view kTarget = "tarvex_recorder::meeting::grpc_worker::offline";
constexpr const char* kSubmitDropped = "submit task was cancelled";

ReplaceableTask<OfflineSubmitTask>& submit_slot() {
  static ReplaceableTask<OfflineSubmitTask> slot{OfflineSubmitTask(offline_meeting_submit_task)};
  return slot;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// How the submit task ended as the worker sees it: the call's result, or the
// text of a task that threw or was dropped before it could say.
using SubmitEnd = std::expected<SubmitResult, std::string>;

// The next thing the upload loop takes: the submit task's end or a session
// message (nullopt: every sender is gone).
using UploadEvent = std::variant<SubmitEnd, std::optional<MeetingWorkerMessage>>;

// A failure that ends the worker, with the job fields of its "error" event.
struct OfflineFailure {
  std::string text;
  std::optional<OfflineJobStatus> job_status;
  std::optional<double> job_progress;
};

class OfflineMeeting {
 public:
  OfflineMeeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                 AsyncReceiver<MeetingWorkerMessage> input, VoiceServiceClient client)
      : settings_(std::move(settings)),
        config_(config),
        events_(std::move(events)),
        input_(std::move(input)),
        client_(std::move(client)),
        total_(settings_.expected_chunks.value_or(0)),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    auto job_id = co_await upload();
    // Nothing reads the session's messages from here on: releasing the
    // queue makes the bridge refuse them at once instead of holding the
    // session in its send until polling ends.
    input_.reset();
    if (!job_id) {
      TLOG_ERROR(kTarget, "SubmitOfflineMeeting failed",
                 {{"session_id", settings_.session_id}, {"error", log::display(job_id.error())}});
      emit(MeetingStatus::Error, std::nullopt, job_id.error());
    } else if (auto failure = co_await poll(std::move(*job_id))) {
      emit(MeetingStatus::Error, std::nullopt, std::move(failure->text), std::nullopt, failure->job_status,
           failure->job_progress);
    }
    // A call the worker no longer watches must not go on uploading.
    if (call_) call_->cancel();
  }

 private:
  void emit(MeetingStatus status, std::optional<TranscriptSnapshot> state = std::nullopt,
            std::optional<std::string> error = std::nullopt, std::optional<double> upload_progress = std::nullopt,
            std::optional<OfflineJobStatus> job_status = std::nullopt,
            std::optional<double> job_progress = std::nullopt) {
    send_meeting_state_update(events_, settings_.session_id, status, std::move(state), std::move(error),
                              upload_progress, job_status, job_progress);
  }

  // ---- upload ----

  // The job id, or the text of the upload's failure.
  asio::awaitable<std::expected<std::string, std::string>> upload() {
    auto token = check_token_metadata(settings_.token);
    if (!token) co_return std::unexpected("Invalid Tarvex Voice token: " + token.error().message());

    // The call's own bounded queue is the request stream: the worker queues
    // into it while the submit task waits for the answer.
    voice::CallOptions options;
    options.token = std::move(*token);
    auto started =
        co_await voice::VoiceCall::start(client_, std::string(voice::kSubmitOfflineMeetingMethod), std::move(options));
    if (!started) co_return std::unexpected("SubmitOfflineMeeting failed early: " + voice::status_text(started.error()));
    call_ = std::make_shared<voice::VoiceCall>(std::move(*started));
    co_await start_submit_task();

    if (!co_await queue(build_meeting_start(settings_, false)))
      co_return std::unexpected(std::string("Failed to send offline meeting start: ") + kRequestStreamClosed);
    emit(MeetingStatus::Streaming, std::nullopt, std::nullopt, 0.0);

    ConfigAccumulator accumulator = config_accumulator_from_env();
    if (settings_.people) apply_config_message(accumulator, MeetingWorkerConfigUpdate{settings_.people, {}});

    std::optional<std::string> upload_error;
    for (bool uploading = true; uploading;) {
      UploadEvent event = co_await next_event();
      if (auto* end = std::get_if<SubmitEnd>(&event)) {
        submit_end_ = std::move(*end);
        co_return early_end(*submit_end_);
      }
      auto& message = std::get<std::optional<MeetingWorkerMessage>>(event);
      if (!message) {
        // A half-close would tell the service the cut-off meeting is whole.
        call_->cancel();
        co_return std::unexpected(std::string("Meeting command channel closed before end_of_stream"));
      }
      if (auto* audio = std::get_if<MeetingWorkerAudio>(&*message)) {
        if (!co_await queue_audio(*audio)) {
          upload_error = std::string("Failed to send offline audio_chunk: ") + kRequestStreamClosed;
          break;
        }
        count_chunk();
      } else if (std::holds_alternative<MeetingWorkerEndOfStream>(*message)) {
        pb::MeetingRequest end;
        end.mutable_end_of_stream();
        if (!co_await queue(end)) upload_error = std::string("Failed to send offline end_of_stream: ") + kRequestStreamClosed;
        else if (total_ > 0 && last_reported_ != 100) report(100);
        uploading = false;
      } else {
        apply_config_message(accumulator, *message);
        if (auto stream = build_config_stream(accumulator)) {
          pb::MeetingRequest request;
          *request.mutable_config_stream() = std::move(*stream);
          if (!co_await queue(request)) {
            upload_error = std::string("Failed to send offline config_stream: ") + kRequestStreamClosed;
            break;
          }
        }
      }
    }
    call_->close_send();

    if (upload_error) {
      co_await await_submit_end();
      const SubmitEnd& end = *submit_end_;
      // The request was refused because the service had already answered:
      // with a job id that is the early answer, and the job is there.
      if (end && *end && !(*end)->job_id().empty()) co_return (*end)->job_id();
      co_return std::unexpected(*upload_error + "; " + describe_after_refusal(end));
    }
    emit(MeetingStatus::Waiting);
    // The whole meeting is sent: a service that never answers must not hold
    // the worker for ever, and waiting longer than the job may take to end
    // is of no use.
    if (!co_await await_submit_end_within(config_.offline_poll_timeout)) {
      call_->cancel();
      co_return std::unexpected("SubmitOfflineMeeting did not answer within " +
                                std::to_string(config_.offline_poll_timeout.count()) + "s");
    }
    const SubmitEnd& end = *submit_end_;
    if (!end) co_return std::unexpected("Offline meeting submit task failed: " + end.error());
    if (!*end) co_return std::unexpected("SubmitOfflineMeeting failed: " + voice::status_text(end->error()));
    if ((*end)->job_id().empty()) co_return std::unexpected(std::string("SubmitOfflineMeeting returned empty job_id"));
    co_return (*end)->job_id();
  }

  // Spawned on this worker's strand; its end arrives on a channel of one,
  // whose sender the completion handler holds: a task dropped before it
  // ended closes the channel instead.
  asio::awaitable<void> start_submit_task() {
    auto [tx, rx] = async_channel<SubmitEnd>(1);
    submit_rx_ = std::move(rx);
    auto task = submit_slot().current()(call_);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(task), [tx = std::move(tx)](std::exception_ptr e, SubmitResult result) mutable {
      if (e) (void)tx.try_send(SubmitEnd(std::unexpected(exception_text(e))));
      else (void)tx.try_send(SubmitEnd(std::move(result)));
    });
  }

  asio::awaitable<SubmitEnd> receive_submit_end() {
    auto end = co_await submit_rx_.async_recv(asio::use_awaitable);
    if (!end) co_return std::unexpected(std::string(kSubmitDropped));
    co_return std::move(*end);
  }

  // Fills submit_end_ unless the upload loop already took it.
  asio::awaitable<void> await_submit_end() {
    if (!submit_end_) submit_end_ = co_await receive_submit_end();
  }

  // False when `limit` passed first.
  asio::awaitable<bool> await_submit_end_within(std::chrono::seconds limit) {
    if (submit_end_) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto raced = co_await (receive_submit_end() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return false;
    submit_end_ = std::move(std::get<0>(raced));
    co_return true;
  }

  // Whichever comes first; when both are there, a coin decides which is
  // looked at first, so neither side can starve the other. What is there
  // already is taken without setting up a race: during an upload the queue
  // is rarely empty.
  asio::awaitable<UploadEvent> next_event() {
    const bool submit_first = std::bernoulli_distribution(0.5)(rng_);
    if (auto ready = submit_first ? try_submit_end() : try_message()) co_return std::move(*ready);
    if (auto ready = submit_first ? try_message() : try_submit_end()) co_return std::move(*ready);
    if (submit_first) {
      auto raced = co_await (receive_submit_end() || input_.async_recv(asio::use_awaitable));
      if (raced.index() == 0) co_return UploadEvent(std::in_place_index<0>, std::move(std::get<0>(raced)));
      co_return UploadEvent(std::in_place_index<1>, std::move(std::get<1>(raced)));
    }
    auto raced = co_await (input_.async_recv(asio::use_awaitable) || receive_submit_end());
    if (raced.index() == 0) co_return UploadEvent(std::in_place_index<1>, std::move(std::get<0>(raced)));
    co_return UploadEvent(std::in_place_index<0>, std::move(std::get<1>(raced)));
  }

  std::optional<UploadEvent> try_submit_end() {
    auto [status, end] = submit_rx_.try_recv();
    if (status == RecvStatus::Value) return UploadEvent(std::in_place_index<0>, std::move(*end));
    if (status == RecvStatus::Disconnected)
      return UploadEvent(std::in_place_index<0>, SubmitEnd(std::unexpected(std::string(kSubmitDropped))));
    return std::nullopt;
  }

  std::optional<UploadEvent> try_message() {
    auto [status, message] = input_.try_recv();
    if (status == RecvStatus::Value) return UploadEvent(std::in_place_index<1>, std::move(message));
    if (status == RecvStatus::Disconnected) return UploadEvent(std::in_place_index<1>, std::nullopt);
    return std::nullopt;
  }

  static std::expected<std::string, std::string> early_end(const SubmitEnd& end) {
    if (!end) return std::unexpected("Offline meeting submit task failed early: " + end.error());
    if (!*end) return std::unexpected("SubmitOfflineMeeting failed early: " + voice::status_text(end->error()));
    if ((*end)->job_id().empty()) return std::unexpected(std::string("SubmitOfflineMeeting completed early with empty job_id"));
    return (*end)->job_id();
  }

  static std::string describe_after_refusal(const SubmitEnd& end) {
    if (!end) return "SubmitOfflineMeeting join error: " + end.error();
    if (!*end) return "SubmitOfflineMeeting status: " + voice::status_text(end->error());
    return "SubmitOfflineMeeting finished unexpectedly";
  }

  // Waits for room in the request queue; false once the call takes no more.
  asio::awaitable<bool> queue(const pb::MeetingRequest& request) {
    std::string bytes = voice::encode_message(request);
    co_return co_await call_->send(std::move(bytes));
  }

  asio::awaitable<bool> queue_audio(const MeetingWorkerAudio& audio) {
    pb::MeetingRequest request;
    auto* chunk = request.mutable_audio_chunk();
    chunk->set_mic_audio(std::string(audio.mic_pcm.begin(), audio.mic_pcm.end()));
    chunk->set_sys_audio(std::string(audio.system_pcm.begin(), audio.system_pcm.end()));
    chunk->set_sequence_id(audio.sequence_id);
    co_return co_await queue(request);
  }

  // Progress is reported only against an announced total, and only when
  // its whole percentage changes.
  void count_chunk() {
    if (total_ == 0) return;
    if (sent_ != UINT64_MAX) ++sent_;
    const std::uint64_t percent = upload_percentage(sent_, total_);
    if (percent != last_reported_) report(percent);
  }

  void report(std::uint64_t percent) {
    last_reported_ = percent;
    emit(MeetingStatus::Streaming, std::nullopt, std::nullopt, static_cast<double>(percent));
  }

  // ---- polling ----

  // Nothing once the job has succeeded ("completed" is sent); otherwise the
  // failure that ends the worker.
  asio::awaitable<std::optional<OfflineFailure>> poll(std::string job_id) {
    auto token = check_token_metadata(settings_.token);
    if (!token)
      co_return OfflineFailure{"Invalid Tarvex Voice token: " + token.error().message(), OfflineJobStatus::Unspecified, std::nullopt};

    pb::GetOfflineMeetingJobRequest request;
    request.set_job_id(std::move(job_id));
    const std::string request_bytes = voice::encode_message(request);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto poll_start = Clock::now();
    auto wait = config_.offline_poll_interval;
    for (;;) {
      if (Clock::now() - poll_start > config_.offline_poll_timeout)
        co_return OfflineFailure{
            "Offline meeting job poll timed out after " + std::to_string(config_.offline_poll_timeout.count()) + "s",
            OfflineJobStatus::Unspecified, std::nullopt};
      timer.expires_after(wait);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      wait = std::min(wait * 2, config_.offline_poll_max_interval);

      voice::CallOptions options;
      options.token = *token;
      // A poll the service never answers must not hold the worker past
      // its poll timeout for ever.
      options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.offline_poll_timeout);
      auto job = co_await voice::voice_unary<pb::GetOfflineMeetingJobResponse>(
          client_, std::string(voice::kGetOfflineMeetingJobMethod), request_bytes, std::move(options));
      if (!job)
        co_return OfflineFailure{"GetOfflineMeetingJob failed: " + voice::status_text(job.error()),
                                 OfflineJobStatus::Unspecified, std::nullopt};

      const OfflineJobStatus status = offline_job_status(*job);
      const std::optional<double> progress = offline_job_progress(*job);
      std::optional<std::string> message;
      if (job->has_error_message()) message = job->error_message();
      emit(MeetingStatus::Waiting, std::nullopt, message, std::nullopt, status, progress);
      switch (status) {
        case OfflineJobStatus::Unspecified:
        case OfflineJobStatus::Queued:
        case OfflineJobStatus::Running:
          break;
        case OfflineJobStatus::Succeeded:
          if (!job->has_state())
            co_return OfflineFailure{"Offline meeting job succeeded but missing state", OfflineJobStatus::Failed,
                                     progress};
          apply_stream_state(view_, job->state());
          emit(MeetingStatus::Completed, take_snapshot(view_), std::nullopt, std::nullopt, OfflineJobStatus::Succeeded,
               progress.value_or(100.0));
          co_return std::nullopt;
        case OfflineJobStatus::Failed:
          co_return OfflineFailure{message.value_or("Offline meeting job failed"), OfflineJobStatus::Failed, progress};
        case OfflineJobStatus::Canceled:
          co_return OfflineFailure{"Offline meeting job canceled", OfflineJobStatus::Canceled, progress};
      }
    }
  }

  MeetingWorkerSettings settings_;
  MeetingStreamConfig config_;
  EventSender events_;
  AsyncReceiver<MeetingWorkerMessage> input_;
  VoiceServiceClient client_;
  std::shared_ptr<voice::VoiceCall> call_;
  AsyncReceiver<SubmitEnd> submit_rx_;
  std::optional<SubmitEnd> submit_end_;  // once received
  TranscriptView view_;
  const std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::uint64_t last_reported_ = 0;
  std::minstd_rand rng_;
};

}  // namespace

std::uint64_t upload_percentage(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(sent, std::uint64_t{100}, &product)) product = UINT64_MAX;
  return std::min<std::uint64_t>(product / total, 100);
}

std::optional<double> offline_job_progress(const pb::GetOfflineMeetingJobResponse& job) {
  double x = 0;
  if (job.has_progress()) {
    x = job.progress();
  } else if (job.has_audio_seconds_processed() && job.has_audio_seconds_total() && job.audio_seconds_total() > 0) {
    x = job.audio_seconds_processed() / job.audio_seconds_total();
  } else {
    return std::nullopt;
  }
  // A NaN says nothing; it would also reach the host as null.
  if (std::isnan(x)) return std::nullopt;
  if (x >= 0 && x <= 1) x *= 100;
  return std::clamp(x, 0.0, 100.0);
}

OfflineJobStatus offline_job_status(const pb::GetOfflineMeetingJobResponse& job) {
  return voice::offline_job_status_from_wire(static_cast<int>(job.status()));
}

asio::awaitable<SubmitResult> offline_meeting_submit_task(std::shared_ptr<voice::VoiceCall> call) {
  auto response = co_await voice::read_message<pb::SubmitOfflineMeetingResponse>(*call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  grpc::Status status = co_await call->finish();
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!*response) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  co_return std::move(**response);
}

void set_offline_submit_task(OfflineSubmitTask task) { submit_slot().replace(std::move(task)); }

asio::awaitable<void> run_offline_meeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                                          AsyncReceiver<MeetingWorkerMessage> input) {
  send_meeting_state_update(events, settings.session_id, MeetingStatus::Connecting);
  auto client = co_await meeting_worker_connect(config, settings.grpc_url);
  if (!client) {
    send_meeting_state_update(events, settings.session_id, MeetingStatus::Error, std::nullopt, client.error());
    co_return;
  }
  OfflineMeeting offline(std::move(settings), config, std::move(events), std::move(input), std::move(*client));
  co_await offline.run();
}

}  // namespace tarvex
