#include "dictation/grpc_worker/worker.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

#include "dictation/grpc_worker/connection.hpp"
#include "dictation/grpc_worker/streaming.hpp"
#include "logging.hpp"
#include "meeting/grpc_worker/worker.hpp"  // the settings both workers share
#include "tarvex_voice/global_client.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::dictation::grpc_worker::worker";

ReplaceableTask<DictationWorkerTask>& task_slot() {
  static ReplaceableTask<DictationWorkerTask> slot{DictationWorkerTask(dictation_grpc_worker_run)};
  return slot;
}

// Values beyond the duration's range are kept as its largest.
template <class Duration>
Duration env_duration(const char* name, Duration fallback) {
  auto v = env_plain_decimal(name);
  if (!v) return fallback;
  constexpr auto kMax = static_cast<std::uint64_t>(Duration::max().count());
  return Duration(static_cast<typename Duration::rep>(std::min(*v, kMax)));
}

// The end is reported as it reaches the worker, not once a stream that may
// have stopped taking data gets to it.
struct DictationArrival {
  DictationStreamState* state;
  const DictationStreamConfig* config;
  EventSender* events;
  const std::string* session_id;
  voice::Arrival operator()(DictationWorkerMessage& m) const {
    const bool end = m.kind == DictationWorkerMessage::Kind::EndOfStream;
    const voice::Arrival arrival = dictation_arrival(*state, *config, m);
    if (end && arrival == voice::Arrival::Pass)
      send_dictation_state_update(*events, *session_id, DictationStatus::Waiting, std::nullopt);
    return arrival;
  }
};

// From the first "connecting" to the worker's last event.
asio::awaitable<void> connection_loop(DictationWorkerSettings settings, DictationStreamConfig config, EventSender events,
                                      AsyncReceiver<DictationWorkerMessage> messages) {
  auto executor = co_await asio::this_coro::executor;
  // Before the input, which takes the session's frames into it until it goes.
  DictationStreamState state;
  DictationInput input(executor, std::move(messages), DictationArrival{&state, &config, &events, &settings.session_id});
  std::optional<std::string> last_error;
  std::uint32_t connect_attempts = 0;
  auto emit = [&](DictationStatus status, std::optional<std::string> error) {
    send_dictation_state_update(events, settings.session_id, status, std::nullopt, std::nullopt, std::move(error));
  };

  for (;;) {
    // The wait for the result goes on across reconnections.
    if (state.result_deadline && voice::StreamClock::now() >= *state.result_deadline) {
      emit(DictationStatus::Error, dictation_timeout_between_streams(state));
      co_return;
    }
    emit(DictationStatus::Connecting, last_error);
    auto client = co_await dictation_worker_connect(config, settings.grpc_url);
    if (!client) {
      last_error = std::move(client.error());
      if (connect_attempts >= config.reconnect_max_attempts) {
        emit(DictationStatus::Error, "Tarvex Voice gRPC connect failed after " + std::to_string(connect_attempts) +
                                         " attempts: " + *last_error);
        co_return;
      }
      ++connect_attempts;
      co_await input.pause(config.reconnect_backoff, state.result_deadline);
      continue;
    }
    connect_attempts = 0;
    DictationStreamOutcome outcome =
        co_await run_dictation_stream(std::move(*client), settings, config, input, state, events);
    switch (outcome.kind) {
      case DictationStreamOutcome::Kind::Finished:
        send_dictation_state_update(events, settings.session_id, DictationStatus::Completed,
                                    take_snapshot(state.view), std::move(outcome.text));
        co_return;
      case DictationStreamOutcome::Kind::Fatal:
        emit(DictationStatus::Error, std::move(outcome.text));
        co_return;
      case DictationStreamOutcome::Kind::Disconnected:
        TLOG_WARN(kTarget, "Tarvex Voice gRPC disconnected; reconnecting",
                  {{"session_id", settings.session_id}, {"reason", log::display(outcome.text.value_or(""))}});
        last_error = std::move(outcome.text);
        co_await input.pause(config.reconnect_backoff, state.result_deadline);
        break;
    }
  }
}

}  // namespace

DictationStreamConfig dictation_stream_config_from_env() {
  DictationStreamConfig c;
  read_shared_stream_settings(c, [](const char* name, auto fallback) { return env_duration(name, fallback); });
  c.end_of_stream_timeout = env_duration("TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", c.end_of_stream_timeout);
  return c;
}

void send_dictation_state_update(EventSender& events, const std::string& session_id, DictationStatus status,
                                 std::optional<TranscriptSnapshot> state, std::optional<std::string> result_text,
                                 std::optional<std::string> error) {
  DictationStateUpdate update{session_id, status, std::move(state), std::move(result_text), std::move(error)};
  (void)events.send(serialize_event(update, 128));
}

asio::awaitable<void> dictation_grpc_worker_run(DictationWorkerSettings settings, EventSender events,
                                                Receiver<DictationWorkerMessage> messages, Sender<WorkerDone> done) {
  (void)done;  // released when this task ends
  // Held in the task's frame, so a task dropped unfinished lowers it too.
  VoiceClientUser user;
  const DictationStreamConfig config = dictation_stream_config_from_env();
  auto bridged = start_worker_bridge(std::move(messages), false);
  if (!bridged) {
    send_dictation_state_update(events, settings.session_id, DictationStatus::Error, std::nullopt, std::nullopt,
                                bridged.error().message());
    co_return;
  }
  co_await connection_loop(std::move(settings), config, std::move(events), std::move(*bridged));
}

void set_dictation_grpc_worker_task(DictationWorkerTask task) { task_slot().replace(std::move(task)); }

Result<GrpcWorkerHandle<DictationWorkerMessage>> spawn_dictation_grpc_worker(DictationWorkerSettings settings,
                                                                             EventSender events,
                                                                             const WorkerThreadStarter& start_thread) {
  std::string name = "dictation-grpc-worker-" + settings.session_id;
  return spawn_grpc_worker<DictationWorkerSettings, DictationWorkerMessage>(
      std::move(settings), std::move(events), task_slot().current(), 0, std::move(name),
      "Failed to spawn dictation gRPC worker join thread: ", start_thread);
}

}  // namespace tarvex
