#pragma once
// The recording session a Start without dictation_config runs: permissions,
// the meeting streaming worker, the checkpoint folder, the audio worker, the
// recorders and their syncer, and the chunk loop with Pause, Resume and Stop.
// Chunks go to the audio worker, the host (sync_chunk) and the meeting worker;
// speech on the system track starts meeting analyses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel.hpp"
#include "checkpoint.hpp"
#include "codec/worker.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "meeting_analyzer/analyzer.hpp"
#include "otel.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/session_command.hpp"
#include "rpc/state.hpp"
#include "sync/syncer.hpp"

namespace tarvex {

inline constexpr std::uint64_t SESSION_CHUNK_DURATION_NS = 128'000'000;
inline constexpr std::uint64_t MEETING_ANALYSIS_MIN_INTERVAL_NS = 100'000'000;
inline constexpr float MEETING_ANALYSIS_VAD_THRESHOLD = 0.5f;
inline constexpr int AUDIO_SYNCER_MAX_ATTEMPTS = 10;
// A capture that ends before its first chunk is rebuilt; after this many such
// rebuilds in a row the session ends with its error instead of recording
// nothing for ever.
inline constexpr int CAPTURE_REBUILD_MAX_ATTEMPTS = 10;

struct RecordingSession {
  std::string session_id;
  std::optional<std::string> audio_output;
  std::optional<std::string> checkpoint;
  std::uint64_t num_bands = 0;
  std::optional<Sender<MeetingWorkerMessage>> meeting_worker;
  std::optional<CheckpointPaths> checkpoint_paths;
  RecorderState recorder_state = RecorderState::recording();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  // Shared with the one analysis thread that may run.
  std::shared_ptr<std::atomic<bool>> analysis_running = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t start_ns = 0;
  std::uint64_t next_sequence_id = 0;
  std::uint64_t duration_ns = 0;
  std::uint64_t last_analysis_ns = 0;
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool meeting_detected = false;
  bool enable_meeting_analysis = false;
  std::optional<MeetingApp> meeting_app;

  // The session of a Start command, made at `start_ns`.
  static RecordingSession from_start(const Start& start, std::uint64_t start_ns);
};

// What the session thread hands to the run.
struct RecordingContext {
  Start start;
  EventSender events;
  SharedState state;
  Receiver<SessionCommand> commands;
};

// The run itself, without the outcome handling of recording_session_run.
Result<> recording_session_body(RecordingContext& context, RecordingSession& session);

// Stores the session's state in the registry, which publishes it.
void publish_recording_state(const RecordingSession& session, SharedState& state);

// One synced chunk of a running session (dropped while paused).
void process_recording_chunk(RecordingSession& session, RecordingContext& context, SyncedChunk chunk,
                             Sender<AudioWorkerMessage>& audio_worker, SharedState& state);

// What one meeting-analysis thread owns.
struct MeetingAnalysisInputs {
  EventSender events;
  std::optional<Sender<MeetingWorkerMessage>> meeting_worker;
  std::string session_id;
  std::optional<CheckpointPaths> checkpoint_paths;
  otel::Context telemetry;
  std::shared_ptr<std::atomic<bool>> running;  // already set; cleared by the thread
  std::uint64_t trigger_timestamp = 0;         // the chunk's timestamp
  std::uint64_t trigger_duration = 0;          // the session's duration at the trigger
  std::uint64_t trigger_elapsed = 0;           // chunk timestamp - session start
};

// One analysis: the checkpoint line, the worker's speaking attendees and the
// runtime_info event.
void meeting_analysis_thread_run(MeetingAnalysisInputs inputs);

// Replaces analyze_meeting for the analysis threads (tests); an empty function
// restores it.
using MeetingAnalyze = std::function<Result<TimedMeetingAnalysis>()>;
void set_meeting_analyze_for_testing(MeetingAnalyze analyze);

}  // namespace tarvex
