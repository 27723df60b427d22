#include "rpc/record_session.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "clock.hpp"
#include "logging.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "permission.hpp"
#include "record/microphone.hpp"
#include "record/system.hpp"
#include "rpc/files_in_use.hpp"
#include "rpc/samples.hpp"
#include "rpc/sessions.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/token.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::rpc::record_session";

std::mutex g_analyze_mu;
MeetingAnalyze& analyze_slot() {
  static MeetingAnalyze* f = new MeetingAnalyze();
  return *f;
}

Result<TimedMeetingAnalysis> run_meeting_analysis() {
  MeetingAnalyze f;
  {
    std::lock_guard lk(g_analyze_mu);
    f = analyze_slot();
  }
  return f ? f() : analyze_meeting();
}

// a - b, or 0 when b is later: clock readings of two sources (a capture
// timestamp and the host clock) can cross.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- files in use ----

Result<FileLease> claim_session_files(const RecordingSession& s) {
  FileClaim c;
  c.session_id = s.session_id;
  if (s.checkpoint) c.checkpoint_folder = file_identity(*s.checkpoint);
  if (s.audio_output) c.audio_output = file_identity(*s.audio_output);
  return claim_files(std::move(c));
}

// ---- start ----

void start_meeting_worker(RecordingContext& ctx, RecordingSession& s) {
  const MeetingConfig& config = *ctx.start.meeting_config;
  auto started = [&]() -> Result<GrpcWorkerHandle<MeetingWorkerMessage>> {
    auto url = voice_grpc_url_from_env();
    if (!url) return fail(url.error());
    auto token = voice_token_resolve(config.tarvex_voice_token, ctx.start.user_id);
    if (!token) return fail(token.error());
    MeetingWorkerSettings settings;
    settings.grpc_url = std::move(*url);
    settings.token = std::move(*token);
    settings.session_id = ctx.start.session_id;
    settings.user_id = ctx.start.user_id;
    settings.user_people_id = config.user_people_id;
    settings.people = config.people;
    settings.languages = config.languages;
    settings.hot_words = config.hot_words;
    settings.otel_carrier = ctx.start.otel_carrier;
    settings.offline = false;
    return spawn_transcript_grpc_worker(std::move(settings), ctx.events);
  }();
  if (started) {
    s.meeting_worker.reset();
    s.meeting_worker = std::move(started->sender);
    started->join.detach();
    return;
  }
  const Error& e = started.error();
  TLOG_ERROR(kTarget, "Meeting gRPC disabled due to invalid meeting_config",
             {{"session_id", s.session_id}, {"error", log::display(e.message())}});
  MeetingStateUpdate update;
  update.session_id = s.session_id;
  update.status = MeetingStatus::Error;
  update.error = e.message();
  (void)ctx.events.send(serialize_event(update, 128));
}

Result<> create_checkpoint(RecordingSession& s) {
  CheckpointPaths paths = checkpoint_file_names(*s.checkpoint);
  if (auto r = create_checkpoint_folder(paths.folder); !r) return r;
  if (auto r = write_checkpoint_metadata(paths.metadata_path, {s.session_id, s.start_ns, s.num_bands}); !r) return r;
  TLOG_INFO(kTarget, "Created checkpoint folder: " + path_to_string_lossy(paths.folder));
  s.checkpoint_paths = std::move(paths);
  return {};
}

// ---- commands ----

// One session command. True for Stop: the caller ends the capture.
bool handle_session_command(RecordingContext& ctx, RecordingSession& s, SessionCommand command) {
  switch (command.kind) {
    case SessionCommand::Kind::Pause:
      s.paused->store(true);
      s.recorder_state = RecorderState::paused();
      TLOG_INFO(kTarget, "Paused recording for session: " + s.session_id);
      publish_recording_state(s, ctx.state);
      return false;
    case SessionCommand::Kind::Resume:
      s.paused->store(false);
      s.recorder_state = RecorderState::recording();
      TLOG_INFO(kTarget, "Resumed recording for session: " + s.session_id);
      publish_recording_state(s, ctx.state);
      return false;
    case SessionCommand::Kind::MeetingConfigUpdate:
      if (s.meeting_worker && command.update)
        (void)s.meeting_worker->send(
            MeetingWorkerConfigUpdate{std::move(command.update->people), std::move(command.update->speaker_cues)});
      return false;
    case SessionCommand::Kind::Stop:
      return true;
  }
  return false;
}

// Every command waiting now, handled; true when one was a Stop or the server
// is gone. While no chunk flows nothing else would answer them.
bool stop_requested(RecordingContext& ctx, RecordingSession& s) {
  for (;;) {
    auto [status, command] = ctx.commands.try_recv();
    if (status == RecvStatus::Disconnected) return true;
    if (status != RecvStatus::Value) return false;
    if (handle_session_command(ctx, s, std::move(*command))) return true;
  }
}

// ---- the capture ----

// How often a session waiting for another session's system recorder looks
// at its own commands.
constexpr auto kLockWaitCommandPoll = std::chrono::milliseconds(50);

// No syncer: a Stop came before the capture was built.
using CaptureBuild = Result<std::optional<AudioTrackSyncer>>;

// The capture pipeline: up to AUDIO_SYNCER_MAX_ATTEMPTS tries, repeated only
// when the syncer itself fails. Commands are answered between the tries and
// while another session holds the system recorder.
CaptureBuild create_audio_syncer(RecordingContext& ctx, RecordingSession& s) {
  log::Span span(kTarget, "create_audio_syncer");
  std::optional<Error> last;
  for (int attempt = 0; attempt < AUDIO_SYNCER_MAX_ATTEMPTS; ++attempt) {
    if (stop_requested(ctx, s)) return std::optional<AudioTrackSyncer>{};
    // The microphone opens only once the system track can start with it: a
    // microphone opened before a wait for another session's recorder queues
    // all it hears meanwhile, and the syncer would pair that backlog with
    // system audio from seconds later.
    std::optional<SystemRecorderLock::Guard> guard = SYSTEM_RECORDER_LOCK.try_lock();
    if (!guard) {
      TLOG_INFO(kTarget, "Waiting for the system recorder another session holds");
      auto waited = SYSTEM_RECORDER_LOCK.lock_unless([&] { return stop_requested(ctx, s); }, kLockWaitCommandPoll);
      if (!waited) return std::optional<AudioTrackSyncer>{};
      guard.emplace(std::move(*waited));
    }
    auto mic = microphone_recorder_new();
    if (!mic) return fail(mic.error());
    auto sys = system_recorder_new(std::move(*guard));
    if (!sys) return fail(sys.error());
    auto syncer = audio_track_syncer_new(std::move(*mic), std::move(*sys), s.num_bands, false);
    if (syncer) {
      TLOG_INFO(kTarget, "Successfully initialized AudioTrackSyncer");
      return std::optional<AudioTrackSyncer>(std::move(*syncer));
    }
    TLOG_WARN(kTarget, "Failed to initialize AudioTrackSyncer",
              {{"attempt", attempt},
               {"max_retries", AUDIO_SYNCER_MAX_ATTEMPTS},
               {"error", log::display(syncer.error().message())}});
    last = std::move(syncer.error());
  }
  return fail("Failed to initialize AudioTrackSyncer: " + (last ? "Some(" + last->debug() + ")" : std::string("None")));
}

// Why the session gives up on a capture that keeps ending before its first chunk.
Error capture_gave_nothing(const AudioTrackSyncer& syncer) {
  const std::optional<Error>& last = syncer.last_step_error();
  return Error(fmt::format("Failed to capture audio: no chunk after {} capture rebuilds in a row (last: {})",
                           CAPTURE_REBUILD_MAX_ATTEMPTS, last ? last->message() : "a source ended its stream"));
}

// ---- the loop ----

enum class LoopEnd { Stop, SourceEnded, FilesFailed };

struct LoopResult {
  LoopEnd end;
  std::uint64_t chunks;  // what the syncer yielded, paused or not
};

LoopResult run_chunks(RecordingContext& ctx, RecordingSession& s, AudioTrackSyncer& syncer,
                      Sender<AudioWorkerMessage>& audio, const JoinHandle<void>& audio_worker) {
  std::uint64_t chunks = 0;
  for (;;) {
    // The worker ends while its channel is open only when every file of the
    // session has failed.
    if (audio_worker.is_finished()) return {LoopEnd::FilesFailed, chunks};
    auto [status, command] = ctx.commands.try_recv();
    if (status == RecvStatus::Disconnected) return {LoopEnd::Stop, chunks};
    if (status == RecvStatus::Value && handle_session_command(ctx, s, std::move(*command)))
      return {LoopEnd::Stop, chunks};
    auto chunk = syncer_next_chunk(syncer);
    if (!chunk) return {LoopEnd::SourceEnded, chunks};
    ++chunks;
    process_recording_chunk(s, ctx, std::move(*chunk), audio, ctx.state);
  }
}

// The stop: both recorders stopped, what they had captured processed, the end
// of the stream told to the meeting worker. The syncer, and both recorders
// with it, go when this returns. Without a syncer (a Stop before the capture
// was built) only the worker is told.
void stop_capture(RecordingContext& ctx, RecordingSession& s, std::optional<AudioTrackSyncer> syncer,
                  Sender<AudioWorkerMessage>& audio) {
  TLOG_INFO(kTarget, "Stopping recording session: " + s.session_id);
  if (syncer) {
    syncer_stop_recorders(*syncer);
    while (auto chunk = syncer_next_chunk(*syncer)) process_recording_chunk(s, ctx, std::move(*chunk), audio, ctx.state);
  }
  if (s.meeting_worker) (void)s.meeting_worker->send(MeetingWorkerEndOfStream{});
}

// Closes the audio worker's channel and waits until its files are complete.
Result<> finish_audio_worker(Sender<AudioWorkerMessage>& audio, JoinHandle<void>& worker) {
  audio.reset();
  if (auto r = worker.join(); !r) return fail(r.error());
  return {};
}

// ---- analysis ----

void start_meeting_analysis(RecordingContext& ctx, RecordingSession& s, const SyncedChunk& chunk,
                            std::uint64_t elapsed) {
  TLOG_DEBUG(kTarget, "Triggering meeting analysis for session " + s.session_id);
  MeetingAnalysisInputs in;
  in.events = ctx.events;
  in.trigger_timestamp = chunk.timestamp_ns;
  in.trigger_duration = s.duration_ns;
  in.trigger_elapsed = elapsed;
  in.running = s.analysis_running;
  in.session_id = s.session_id;
  in.checkpoint_paths = s.checkpoint_paths;
  in.meeting_worker = s.meeting_worker;
  if (s.analysis_running->exchange(true)) {
    TLOG_INFO(kTarget, "Meeting analysis already running, skipping...");
    return;
  }
  in.telemetry.span = otel::start_span(
      "meeting_analysis_thread",
      {{"session_id", s.session_id}, {"timestamp", static_cast<std::int64_t>(chunk.timestamp_ns)}});
  auto thread = spawn_thread("", [in = std::move(in)]() mutable { meeting_analysis_thread_run(std::move(in)); });
  if (thread) {
    thread->detach();
    return;
  }
  // No thread, no analysis this time; a later trigger tries again.
  TLOG_ERROR(kTarget, "Failed to spawn meeting analysis thread: " + thread.error(), {{"session_id", s.session_id}});
  s.analysis_running->store(false);
}

}  // namespace

void set_meeting_analyze_for_testing(MeetingAnalyze analyze) {
  std::lock_guard lk(g_analyze_mu);
  analyze_slot() = std::move(analyze);
}

RecordingSession RecordingSession::from_start(const Start& start, std::uint64_t start_ns) {
  RecordingSession s;
  s.session_id = start.session_id;
  s.audio_output = start.audio_output;
  s.checkpoint = start.checkpoint;
  s.num_bands = start.num_bands;
  s.start_ns = start_ns;
  s.enable_meeting_analysis = start.enable_meeting_analysis.value_or(false);
  return s;
}

void publish_recording_state(const RecordingSession& s, SharedState& state) {
  state.update_session_state(s.session_id,
                             SessionState{s.recorder_state, s.enable_meeting_analysis, s.noise_suppression,
                                          s.echo_cancellation});
}

Result<> recording_session_body(RecordingContext& ctx, RecordingSession& s) {
  if (!check_system_audio_permission(true)) {
    TLOG_ERROR(kTarget, "System audio permission not granted",
               {{"permission_type", "system_audio"}, {"error_type", "permission_denied"}});
    return fail("System audio permission is required for system audio capture");
  }
  if (!check_microphone_permission(true)) {
    TLOG_ERROR(kTarget, "Microphone permission not granted",
               {{"permission_type", "microphone"}, {"error_type", "permission_denied"}});
    return fail("Microphone permission is required to start recording");
  }
  TLOG_INFO(kTarget, "All required permissions granted, proceeding with recording session");

  if (s.enable_meeting_analysis) {
    const bool accessibility = check_accessibility_permission(false);
    const bool screenshot = check_screenshot_permission(false);
    if (!accessibility || !screenshot) {
      TLOG_WARN(kTarget, fmt::format("Meeting analysis requires both Accessibility and Screenshot permissions. "
                                     "Accessibility: {}, Screenshot: {}. Disabling meeting analysis.",
                                     accessibility, screenshot));
      s.enable_meeting_analysis = false;
      TLOG_INFO(kTarget, "Meeting analysis has been disabled due to missing permissions. Recording will continue normally.");
      // The host saw analysis on in the first state; it must see it go off.
      publish_recording_state(s, ctx.state);
    }
  }

  TLOG_INFO(kTarget, "Starting recording session: " + s.session_id);
  if (auto r = check_output_files(s.audio_output, s.checkpoint); !r) return r;
  auto files = claim_session_files(s);
  if (!files) return fail(files.error());

  if (ctx.start.meeting_config) start_meeting_worker(ctx, s);
  if (s.checkpoint)
    if (auto r = create_checkpoint(s); !r) return r;

  auto [audio_tx, audio_rx] = channel<AudioWorkerMessage>();
  std::optional<std::string> checkpoint_audio;
  if (s.checkpoint_paths) checkpoint_audio = path_to_string_lossy(s.checkpoint_paths->audio_path);
  auto worker = spawn_thread("", [rx = std::move(audio_rx), out = s.audio_output,
                                  ckpt = std::move(checkpoint_audio)]() mutable {
    audio_worker_run(std::move(rx), std::move(out), std::move(ckpt));
  });
  if (!worker) return fail("Failed to spawn audio worker thread: " + worker.error());

  // Rebuilt captures that ended before their first chunk, in a row.
  int fruitless_rebuilds = 0;
  bool rebuilt = false;
  for (;;) {
    auto syncer = create_audio_syncer(ctx, s);
    if (!syncer) {
      const std::string text = "Failed to create audio syncer: " + syncer.error().debug();
      TLOG_ERROR(kTarget, text);
      s.recorder_state = RecorderState::error(RecorderErrorCode::Internal, text);
      publish_recording_state(s, ctx.state);
      // The worker's files are whole before the session is gone.
      if (auto r = finish_audio_worker(audio_tx, *worker); !r)
        TLOG_ERROR(kTarget, "Audio worker failed after the capture failed: " + r.error().message());
      return fail(syncer.error());
    }
    if (*syncer) {
      const LoopResult run = run_chunks(ctx, s, **syncer, audio_tx, *worker);
      if (run.end == LoopEnd::SourceEnded) {
        if (run.chunks > 0) fruitless_rebuilds = 0;
        else if (rebuilt) ++fruitless_rebuilds;
        if (fruitless_rebuilds == CAPTURE_REBUILD_MAX_ATTEMPTS) {
          Error e = capture_gave_nothing(**syncer);
          syncer->reset();
          if (auto r = finish_audio_worker(audio_tx, *worker); !r)
            TLOG_ERROR(kTarget, "Audio worker failed after the capture failed: " + r.error().message());
          return fail(std::move(e));
        }
        TLOG_WARN(kTarget, "AudioTrackSyncer stream EOF, retry...");
        rebuilt = true;
        continue;  // dropping this syncer stops and drops both recorders
      }
      if (run.end == LoopEnd::FilesFailed) {
        // Nothing is left to record into: the session ends now, not at Stop.
        // What was streamed still gets its transcript.
        if (s.meeting_worker) (void)s.meeting_worker->send(MeetingWorkerEndOfStream{});
        if (auto r = finish_audio_worker(audio_tx, *worker); !r) return r;
        return fail("Audio worker ended before the session");
      }
    }

    stop_capture(ctx, s, std::move(*syncer), audio_tx);
    // "idle" promises complete files: it comes only once the worker has finished them.
    if (auto r = finish_audio_worker(audio_tx, *worker); !r) return r;
    s.recorder_state = RecorderState::idle();
    publish_recording_state(s, ctx.state);
    return {};
  }
}

void process_recording_chunk(RecordingSession& s, RecordingContext& ctx, SyncedChunk chunk,
                             Sender<AudioWorkerMessage>& audio_worker, SharedState& state) {
  if (s.paused->load()) return;
  s.duration_ns += SESSION_CHUNK_DURATION_NS;
  TLOG_DEBUG(kTarget, fmt::format("Processing audio chunk {} for session {}", s.next_sequence_id, s.session_id));

  AudioWorkerMessage message{samples_to_i16(chunk.mic_samples), samples_to_i16(chunk.sys_samples),
                             samples_to_i16(chunk.mic_raw_samples), samples_to_i16(chunk.sys_raw_samples)};
  std::optional<MeetingWorkerAudio> worker_audio;
  if (s.meeting_worker)
    worker_audio = MeetingWorkerAudio{samples_to_le_bytes(message.mic_samples), samples_to_le_bytes(message.sys_samples),
                                      s.next_sequence_id};
  (void)audio_worker.send(std::move(message));

  const std::uint64_t elapsed = saturating_sub(chunk.timestamp_ns, s.start_ns);
  SyncChunk event;
  event.session_id = s.session_id;
  event.timestamp = chunk.timestamp_ns;
  event.elapsed = elapsed;
  event.sequence_id = s.next_sequence_id;
  event.duration = s.duration_ns;
  event.sys_amplitude = chunk.sys_amplitude;
  event.sys_spectrum = std::move(chunk.sys_spectrum);
  event.sys_vad = chunk.sys_vad;
  event.mic_amplitude = chunk.mic_amplitude;
  event.mic_spectrum = std::move(chunk.mic_spectrum);
  event.mic_vad = chunk.mic_vad;
  (void)ctx.events.send(serialize_event(event, 128));

  if (worker_audio) (void)s.meeting_worker->send(std::move(*worker_audio));

  const bool echo = chunk.echo_cancellation;
  const bool noise = chunk.mic_noise_suppression || chunk.sys_noise_suppression;
  ensure_meeting_monitor_started();
  const bool detected = meeting_detected();
  const std::optional<MeetingApp> app = current_meeting_app_if_created();
  if (echo != s.echo_cancellation || noise != s.noise_suppression || detected != s.meeting_detected ||
      app != s.meeting_app) {
    s.echo_cancellation = echo;
    s.noise_suppression = noise;
    s.meeting_detected = detected;
    s.meeting_app = app;
    publish_recording_state(s, state);
  }

  if (elapsed - s.last_analysis_ns > MEETING_ANALYSIS_MIN_INTERVAL_NS && s.enable_meeting_analysis &&
      chunk.sys_vad > MEETING_ANALYSIS_VAD_THRESHOLD && !s.analysis_running->load()) {
    start_meeting_analysis(ctx, s, chunk, elapsed);
    s.last_analysis_ns = elapsed;
  }
  s.next_sequence_id += 1;
}

void meeting_analysis_thread_run(MeetingAnalysisInputs in) {
  otel::ScopedContext current(std::move(in.telemetry));
  TLOG_DEBUG(kTarget, "Meeting analysis thread started for session: " + in.session_id);
  auto result = run_meeting_analysis();
  if (!result) {
    TLOG_WARN(kTarget, "Failed to analyze meeting",
              {{"error", log::display(result.error().message())}, {"session_id", in.session_id}});
    in.running->store(false);
  } else {
    const MeetingAnalysis& analysis = result->analysis;
    TLOG_DEBUG(kTarget, fmt::format("Meeting analysis completed for session: {}, result: {}", in.session_id,
                                    meeting_analysis_text(analysis)));
    if (in.checkpoint_paths) {
      MeetingAnalysis stored = analysis;
      stored.image.reset();
      for (auto& a : stored.attendees) a.image.reset();
      if (auto r = append_meeting_analysis(in.checkpoint_paths->analysis_path, stored); !r)
        TLOG_ERROR(kTarget, "Failed to save meeting analysis to checkpoint: " + r.error().debug());
    }
    // A chunk stamped after the analysis began (fast pacing, a timestamp jump)
    // moves nothing forward.
    const std::uint64_t delta = saturating_sub(result->start_ns, in.trigger_timestamp);
    std::vector<std::string> speaking;
    for (const auto& a : analysis.attendees)
      if (a.is_speaking) speaking.push_back(a.name);
    if (in.meeting_worker && !speaking.empty())
      (void)in.meeting_worker->send(
          MeetingWorkerSpeakingAttendees{std::move(speaking), static_cast<double>(in.trigger_duration + delta) / 1e9});
    in.running->store(false);

    RuntimeInfo info;
    info.session_id = in.session_id;
    info.timestamp = result->start_ns;
    info.elapsed = in.trigger_elapsed + delta;
    info.duration = in.trigger_duration + delta;
    info.meeting_analysis = std::move(result->analysis);
    (void)in.events.send(serialize_event(info, 128));
  }
  TLOG_DEBUG(kTarget, "Meeting analysis thread ended for session: " + in.session_id);
}

Result<> recording_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands) {
  if (auto b = session_bodies(); b.recording)
    return b.recording(std::move(start), std::move(events), std::move(state), std::move(commands));
  RecordingSession session = RecordingSession::from_start(start, monotonic_now_ns());
  RecordingContext ctx{std::move(start), std::move(events), std::move(state), std::move(commands)};
  publish_recording_state(session, ctx.state);
  Result<> result;
  {
    log::Span span(kTarget, "recording_session_run",
                   {{"session_id", ctx.start.session_id},
                    {"user_id", ctx.start.user_id},
                    {"device_id", ctx.start.device_id}});
    result = recording_session_body(ctx, session);
  }
  if (!result) {
    TLOG_ERROR(kTarget, "Failed to run recording session: " + result.error().debug());
    session.recorder_state = RecorderState::error(RecorderErrorCode::Internal, result.error().message());
    publish_recording_state(session, ctx.state);
  }
  return result;
}

}  // namespace tarvex
