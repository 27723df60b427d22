#include "rpc/replay_session.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "logging.hpp"
#include "os_io.hpp"
#include "record/file.hpp"
#include "rpc/pacing_limiter.hpp"
#include "rpc/samples.hpp"
#include "rpc/sessions.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/token.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::rpc::replay_session";
constexpr std::string_view kDisconnected = "sending on a disconnected channel";

void send_event(EventSender& events, const RpcEvent& event, std::string_view failure) {
  if (!events.send(serialize_event(event, 128))) TLOG_WARN(kTarget, fmt::format("{}: {}", failure, kDisconnected));
}

// meeting_analysis.json as read and parsed, before anything about it is
// logged: the upload needs its speakers before its end of stream, the log
// tells of the file only after the end of the audio.
struct StoredAnalyses {
  std::optional<Error> read_error;  // the file exists but cannot be read
  std::size_t lines = 0;
  std::vector<std::expected<MeetingAnalysis, json::ParseError>> parsed;  // one per line, in file order
};

// A missing file has no lines.
StoredAnalyses read_stored_analyses(const CheckpointPaths& paths) {
  StoredAnalyses stored;
  std::error_code ec;
  if (!std::filesystem::exists(paths.analysis_path, ec)) return stored;
  std::string text;
  if (int err = read_file(paths.analysis_path, text); err != 0) {
    stored.read_error = Error(os_error_text(err))
                            .context("Failed to read meeting_analysis file: " + path_to_string_lossy(paths.analysis_path));
    return stored;
  }
  const auto lines = split_json_lines(text);
  stored.lines = lines.size();
  for (std::string_view line : lines) stored.parsed.push_back(parse_meeting_analysis(line));
  return stored;
}

// The analyses that parse, in file order; an unreadable file or a bad line
// costs only a warning.
std::vector<MeetingAnalysis> usable_analyses(StoredAnalyses stored) {
  std::vector<MeetingAnalysis> analyses;
  if (stored.read_error) {
    TLOG_WARN(kTarget, "Failed to load meeting analysis events: " + stored.read_error->debug());
    return analyses;
  }
  if (stored.lines == 0) return analyses;
  TLOG_INFO(kTarget, fmt::format("Replaying {} meeting analysis events", stored.lines));
  for (auto& analysis : stored.parsed) {
    if (!analysis) {
      TLOG_WARN(kTarget, "Failed to parse meeting analysis JSON: " + analysis.error().to_string());
      continue;
    }
    analyses.push_back(std::move(*analysis));
  }
  return analyses;
}

// The offline upload of the replayed meeting; none when the service address,
// the token or the worker cannot be had (the replay goes on without it).
std::optional<Sender<MeetingWorkerMessage>> start_offline_upload(const Replay& replay, std::uint64_t expected_chunks,
                                                                 EventSender& events) {
  const MeetingConfig& config = *replay.meeting_config;
  auto worker = [&]() -> Result<GrpcWorkerHandle<MeetingWorkerMessage>> {
    auto url = voice_grpc_url_from_env();
    if (!url) return fail(url.error());
    auto token = voice_token_resolve(config.tarvex_voice_token, replay.user_id);
    if (!token) return fail(token.error());
    return spawn_transcript_grpc_worker(
        MeetingWorkerSettings{
            .expected_chunks = expected_chunks,
            .grpc_url = std::move(*url),
            .token = std::move(*token),
            .session_id = replay.session_id,
            .user_id = replay.user_id,
            .user_people_id = config.user_people_id,
            .people = config.people,
            .languages = config.languages,
            .hot_words = config.hot_words,
            .otel_carrier = replay.otel_carrier,
            .offline = true,
        },
        events);
  }();
  if (!worker) {
    TLOG_WARN(kTarget, "Meeting gRPC disabled due to invalid meeting_config",
              {{"session_id", replay.session_id}, {"error", log::display(worker.error().message())}});
    return std::nullopt;
  }
  // The replay never waits for the upload: the worker ends on its own.
  worker->join.detach();
  return std::move(worker->sender);
}

// A failed send means the worker is gone; the message is lost either way.
void send_to_worker(ReplaySession& session, MeetingWorkerMessage message) {
  if (session.meeting_worker) (void)session.meeting_worker->send(std::move(message));
}

struct ReplayRun {
  ReplaySession& session;
  EventSender& events;
  SharedState& state;
  Receiver<SessionCommand>& commands;
  const Replay& replay;

  std::uint64_t sequence_id = 0;
  std::uint64_t elapsed_ns = 0;

  Result<void> run();
  // True when the replay was asked to stop.
  bool handle_pending_command();
  void drain_after_stop(AudioTrackSyncer& syncer);
  void finish(const CheckpointPaths& paths);
};

Result<void> ReplayRun::run() {
  const CheckpointPaths paths = checkpoint_file_names(replay.checkpoint);
  if (auto checked = check_checkpoint_folder(paths); !checked) return fail(checked.error());
  if (auto audio = validate_checkpoint_audio(paths.audio_path); !audio) return fail(audio.error());

  auto metadata = load_checkpoint_metadata(paths.metadata_path);
  if (!metadata) {
    TLOG_ERROR(kTarget, "Failed to load checkpoint metadata: " + metadata.error().debug());
    return fail(metadata.error());
  }
  TLOG_INFO(kTarget, fmt::format("Loaded checkpoint for session {} (timestamp: {})", metadata->session_id,
                                 metadata->start_timestamp));

  auto recorders = read_stereo_flac(paths.audio_path.string());
  if (!recorders) {
    TLOG_ERROR(kTarget, "Failed to create replay recorders: " + recorders.error().debug());
    return fail(recorders.error());
  }
  if (replay.meeting_config) session.meeting_worker = start_offline_upload(replay, recorders->chunk_count, events);

  auto syncer = audio_track_syncer_new(std::move(recorders->left), std::move(recorders->right), replay.num_bands,
                                       /*skip_alignment=*/true);
  if (!syncer) {
    const std::string text = "Failed to create audio syncer: " + syncer.error().debug();
    TLOG_ERROR(kTarget, text);
    session.recorder_state = RecorderState::error(RecorderErrorCode::Internal, text);
    publish_replay_state(session, state);
    return fail(syncer.error());
  }

  TLOG_INFO(kTarget, "Replay session started, processing audio chunks...");
  std::optional<PacingLimiter> limiter = PacingLimiter::for_rate(replay.rate_limit_hz, monotonic_pacing_clock());
  for (;;) {
    if (limiter) limiter->take();
    if (handle_pending_command()) {
      drain_after_stop(*syncer);
      break;
    }
    auto chunk = syncer_next_chunk(*syncer);
    if (!chunk) {
      TLOG_INFO(kTarget, "Replay session completed - all audio chunks processed");
      break;
    }
    process_replay_chunk(session, events, std::move(*chunk), sequence_id, elapsed_ns);
  }
  finish(paths);
  return {};
}

bool ReplayRun::handle_pending_command() {
  auto [status, command] = commands.try_recv();
  if (status != RecvStatus::Value) return false;
  switch (command->kind) {
    case SessionCommand::Kind::Stop: return true;
    case SessionCommand::Kind::Pause:
    case SessionCommand::Kind::Resume:
      TLOG_WARN(kTarget, fmt::format("Ignoring {} command for replay session", to_text(*command)));
      return false;
    case SessionCommand::Kind::MeetingConfigUpdate:
      send_to_worker(session, MeetingWorkerConfigUpdate{std::move(command->update->people),
                                                        std::move(command->update->speaker_cues)});
      return false;
  }
  return false;
}

void ReplayRun::drain_after_stop(AudioTrackSyncer& syncer) {
  TLOG_INFO(kTarget, "Stopping replay session: " + session.session_id);
  syncer_stop_recorders(syncer);
  while (auto chunk = syncer_next_chunk(syncer))
    process_replay_chunk(session, events, std::move(*chunk), sequence_id, elapsed_ns);
}

void ReplayRun::finish(const CheckpointPaths& paths) {
  // The stored speakers go to the upload before its end of stream: after it
  // the upload reads no more, and they would be lost.
  StoredAnalyses stored = read_stored_analyses(paths);
  if (session.meeting_worker) {
    const double time = static_cast<double>(elapsed_ns) / 1e9;
    for (const auto& analysis : stored.parsed) {
      if (!analysis) continue;
      std::vector<std::string> names;
      for (const MeetingAttendee& a : analysis->attendees)
        if (a.is_speaking) names.push_back(a.name);
      if (!names.empty()) send_to_worker(session, MeetingWorkerSpeakingAttendees{std::move(names), time});
    }
    send_to_worker(session, MeetingWorkerEndOfStream{});
  }
  TLOG_INFO(kTarget, fmt::format("Replay session ended, final sequence_id: {}", sequence_id));
  for (const MeetingAnalysis& analysis : usable_analyses(std::move(stored))) {
    send_event(events, RuntimeInfo{session.session_id, 0, elapsed_ns, elapsed_ns, analysis},
               "Failed to send meeting analysis event");
  }
  session.recorder_state = RecorderState::idle();
  publish_replay_state(session, state);
  // Closing the channel is all the worker needs; it is not waited for.
  session.meeting_worker.reset();
}

}  // namespace

void process_replay_chunk(ReplaySession& session, EventSender& events, SyncedChunk chunk,
                          std::uint64_t& sequence_id, std::uint64_t& elapsed_ns) {
  elapsed_ns += SYNC_CHUNK_NS;
  TLOG_DEBUG(kTarget, fmt::format("Processing replay chunk {} for session {}", sequence_id, session.session_id));
  SyncChunk event{
      .session_id = session.session_id,
      .timestamp = chunk.timestamp_ns,
      .elapsed = elapsed_ns,
      .sequence_id = sequence_id,
      .duration = elapsed_ns,
      .sys_amplitude = chunk.sys_amplitude,
      .sys_spectrum = std::move(chunk.sys_spectrum),
      .sys_vad = chunk.sys_vad,
      .mic_amplitude = chunk.mic_amplitude,
      .mic_spectrum = std::move(chunk.mic_spectrum),
      .mic_vad = chunk.mic_vad,
  };
  send_event(events, event, "Failed to send audio chunk event");
  if (session.meeting_worker) {
    send_to_worker(session, MeetingWorkerAudio{samples_to_le_bytes(samples_to_i16(chunk.mic_samples)),
                                               samples_to_le_bytes(samples_to_i16(chunk.sys_samples)), sequence_id});
  }
  sequence_id += 1;
}

void publish_replay_state(const ReplaySession& session, SharedState& state) {
  state.update_session_state(session.session_id, SessionState{session.recorder_state, false, false, false});
}

RecorderState checkpoint_error_to_state(const Error& error) {
  if (const CheckpointError* e = error.find_typed<CheckpointError>()) {
    const RecorderErrorCode code = e->kind() == CheckpointError::Kind::FolderMissing
                                       ? RecorderErrorCode::CheckpointFolderMissing
                                       : RecorderErrorCode::CheckpointAudioMissing;
    return RecorderState::error(code, e->display());
  }
  return RecorderState::error(RecorderErrorCode::Internal, error.message());
}

Result<> replay_session_run(EventSender events, SharedState state, Receiver<SessionCommand> commands, Replay replay) {
  if (auto b = session_bodies(); b.replay)
    return b.replay(std::move(events), std::move(state), std::move(commands), std::move(replay));
  log::Span span(kTarget, "replay_session_run",
                 {{"session_id", replay.session_id}, {"user_id", replay.user_id}, {"device_id", replay.device_id}});
  ReplaySession session{std::nullopt, replay.session_id, RecorderState::recording()};
  publish_replay_state(session, state);
  TLOG_INFO(kTarget, "Starting replay session: " + replay.session_id);

  Result<void> result = ReplayRun{session, events, state, commands, replay}.run();
  if (!result) {
    session.meeting_worker.reset();
    TLOG_ERROR(kTarget, "Failed to run replay session: " + result.error().debug());
    session.recorder_state = checkpoint_error_to_state(result.error());
    publish_replay_state(session, state);
  }
  return result;
}

}  // namespace tarvex
