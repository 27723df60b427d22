#pragma once
// Events written to the host, and their one serializer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "rpc/event_sender.hpp"
#include "meeting_analyzer/types.hpp"

namespace tarvex {

enum class RecorderErrorCode { CheckpointFolderMissing, CheckpointAudioMissing, Internal };

struct RecorderState {
  enum class Kind { Idle, Recording, Paused, Error };
  Kind kind = Kind::Idle;
  RecorderErrorCode code = RecorderErrorCode::Internal;  // Error only
  std::string message;                                    // Error only

  static RecorderState idle() { return {}; }
  static RecorderState recording() { return {Kind::Recording, {}, {}}; }
  static RecorderState paused() { return {Kind::Paused, {}, {}}; }
  static RecorderState error(RecorderErrorCode c, std::string m) { return {Kind::Error, c, std::move(m)}; }
  bool operator==(const RecorderState&) const = default;
};

struct SessionState {
  RecorderState recorder_state;
  bool enable_meeting_analysis = false;
  bool noise_suppression = false;
  bool echo_cancellation = false;
  bool operator==(const SessionState&) const = default;
};

struct NetworkStatus {
  bool is_reachable = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::uint64_t checked_at = 0;
  bool operator==(const NetworkStatus&) const = default;
};

enum class DictationStatus { Connecting, Recording, Waiting, Completed, Error };
enum class MeetingStatus { Connecting, Streaming, Waiting, Completed, Error };
enum class OfflineJobStatus { Unspecified, Queued, Running, Succeeded, Failed, Canceled };
enum class TranscriptTrack { Unspecified, Microphone, System };

struct TranscriptEntry {
  std::string uuid;
  std::string text;
  double start_time = 0;
  double end_time = 0;
  std::optional<std::string> speaker;
  std::optional<std::string> people;
  bool is_final = false;
  TranscriptTrack track = TranscriptTrack::Unspecified;
};

struct TranscriptSnapshot {
  double audio_time = 0;
  std::int64_t sequence_id = 0;
  std::vector<TranscriptEntry> transcripts;
};

struct SyncChunk {
  std::string session_id;
  std::uint64_t timestamp = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t sequence_id = 0;
  std::uint64_t duration = 0;
  float sys_amplitude = 0;
  std::vector<float> sys_spectrum;
  float sys_vad = 0;
  float mic_amplitude = 0;
  std::vector<float> mic_spectrum;
  float mic_vad = 0;
};

struct MicChunk {
  std::string session_id;
  std::uint64_t timestamp = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t sequence_id = 0;
  std::uint64_t duration = 0;
  float mic_amplitude = 0;
  std::vector<float> mic_spectrum;
  float mic_vad = 0;
};

struct RuntimeInfo {
  std::string session_id;
  std::uint64_t timestamp = 0;
  std::uint64_t elapsed = 0;
  std::uint64_t duration = 0;
  std::optional<MeetingAnalysis> meeting_analysis;
};

struct StateSnapshot {
  std::map<std::string, SessionState> sessions;
  std::optional<NetworkStatus> tarvex_voice_network;
  std::uint64_t timestamp = 0;
  std::optional<MeetingApp> meeting_app;
};

struct CheckResult {
  std::string session_id;
  bool microphone_permission = false;
  bool screenshot_permission = false;
  bool system_audio_permission = false;
  bool accessibility_permission = false;
};

struct DictationStateUpdate {
  std::string session_id;
  DictationStatus status = DictationStatus::Connecting;
  std::optional<TranscriptSnapshot> state;
  std::optional<std::string> result_text;
  std::optional<std::string> error;
};

struct MeetingStateUpdate {
  std::string session_id;
  MeetingStatus status = MeetingStatus::Connecting;
  std::optional<TranscriptSnapshot> state;
  std::optional<std::string> error;
  std::optional<double> upload_progress;
  std::optional<OfflineJobStatus> offline_job_status;
  std::optional<double> offline_job_progress;
};

using RpcEvent =
    std::variant<SyncChunk, MicChunk, RuntimeInfo, StateSnapshot, CheckResult, DictationStateUpdate, MeetingStateUpdate>;

std::string serialize_event(const RpcEvent& event, std::size_t reserve = 256);

// Text form of a check result for log records (field names and values).
std::string to_text(const CheckResult& r);

using EventReceiver = Receiver<std::string>;

}  // namespace tarvex
