#include "rpc/event.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "logging.hpp"

namespace tarvex {
namespace {

const char* code_name(RecorderErrorCode c) {
  switch (c) {
    case RecorderErrorCode::CheckpointFolderMissing: return "checkpoint_folder_missing";
    case RecorderErrorCode::CheckpointAudioMissing: return "checkpoint_audio_missing";
    case RecorderErrorCode::Internal: return "internal";
  }
  return "internal";
}

template <class E>
const char* enum_name(E e);
template <>
const char* enum_name(DictationStatus s) {
  static const char* n[] = {"connecting", "recording", "waiting", "completed", "error"};
  return n[static_cast<int>(s)];
}
template <>
const char* enum_name(MeetingStatus s) {
  static const char* n[] = {"connecting", "streaming", "waiting", "completed", "error"};
  return n[static_cast<int>(s)];
}
template <>
const char* enum_name(OfflineJobStatus s) {
  static const char* n[] = {"unspecified", "queued", "running", "succeeded", "failed", "canceled"};
  return n[static_cast<int>(s)];
}
template <>
const char* enum_name(TranscriptTrack s) {
  static const char* n[] = {"unspecified", "microphone", "system"};
  return n[static_cast<int>(s)];
}

void write_f32_list(json::Writer& w, const std::vector<float>& v) {
  w.begin_array();
  for (float x : v) w.f32(x);
  w.end_array();
}

void write_recorder_state(json::Writer& w, const RecorderState& s) {
  switch (s.kind) {
    case RecorderState::Kind::Idle: w.str("idle"); break;
    case RecorderState::Kind::Recording: w.str("recording"); break;
    case RecorderState::Kind::Paused: w.str("paused"); break;
    case RecorderState::Kind::Error:
      w.begin_object().key("error").begin_object();
      w.key("code").str(code_name(s.code));
      w.key("message").str(s.message);
      w.end_object().end_object();
      break;
  }
}

void write_snapshot(json::Writer& w, const TranscriptSnapshot& s) {
  w.begin_object();
  w.key("audio_time").f64(s.audio_time);
  w.key("sequence_id").i64(s.sequence_id);
  w.key("transcripts").begin_array();
  for (const auto& t : s.transcripts) {
    w.begin_object();
    w.key("uuid").str(t.uuid);
    w.key("text").str(t.text);
    w.key("start_time").f64(t.start_time);
    w.key("end_time").f64(t.end_time);
    w.key("speaker").opt_str(t.speaker);
    w.key("people").opt_str(t.people);
    w.key("is_final").boolean(t.is_final);
    w.key("track").str(enum_name(t.track));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_payload(json::Writer& w, const SyncChunk& c) {
  w.key("session_id").str(c.session_id);
  w.key("timestamp").u64(c.timestamp);
  w.key("elapsed").u64(c.elapsed);
  w.key("sequence_id").u64(c.sequence_id);
  w.key("duration").u64(c.duration);
  w.key("sys_amplitude").f32(c.sys_amplitude);
  w.key("sys_spectrum");
  write_f32_list(w, c.sys_spectrum);
  w.key("sys_vad").f32(c.sys_vad);
  w.key("mic_amplitude").f32(c.mic_amplitude);
  w.key("mic_spectrum");
  write_f32_list(w, c.mic_spectrum);
  w.key("mic_vad").f32(c.mic_vad);
}

void write_payload(json::Writer& w, const MicChunk& c) {
  w.key("session_id").str(c.session_id);
  w.key("timestamp").u64(c.timestamp);
  w.key("elapsed").u64(c.elapsed);
  w.key("sequence_id").u64(c.sequence_id);
  w.key("duration").u64(c.duration);
  w.key("mic_amplitude").f32(c.mic_amplitude);
  w.key("mic_spectrum");
  write_f32_list(w, c.mic_spectrum);
  w.key("mic_vad").f32(c.mic_vad);
}

void write_payload(json::Writer& w, const RuntimeInfo& r) {
  w.key("session_id").str(r.session_id);
  w.key("timestamp").u64(r.timestamp);
  w.key("elapsed").u64(r.elapsed);
  w.key("duration").u64(r.duration);
  w.key("meeting_analysis");
  if (r.meeting_analysis) write_meeting_analysis(w, *r.meeting_analysis);
  else w.null();
}

void write_payload(json::Writer& w, const StateSnapshot& s) {
  w.key("sessions").begin_object();
  for (const auto& [id, st] : s.sessions) {
    w.key(id).begin_object();
    w.key("recorder_state");
    write_recorder_state(w, st.recorder_state);
    w.key("enable_meeting_analysis").boolean(st.enable_meeting_analysis);
    w.key("noise_suppression").boolean(st.noise_suppression);
    w.key("echo_cancellation").boolean(st.echo_cancellation);
    w.end_object();
  }
  w.end_object();
  w.key("tarvex_voice_network");
  if (const auto& n = s.tarvex_voice_network) {
    w.begin_object();
    w.key("is_reachable").boolean(n->is_reachable);
    w.key("latency_ms").opt_u64(n->latency_ms);
    w.key("error").opt_str(n->error);
    w.key("checked_at").u64(n->checked_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("timestamp").u64(s.timestamp);
  w.key("meeting_app");
  if (s.meeting_app) w.str(meeting_app_name(*s.meeting_app));
  else w.null();
}

void write_payload(json::Writer& w, const CheckResult& c) {
  w.key("session_id").str(c.session_id);
  w.key("microphone_permission").boolean(c.microphone_permission);
  w.key("screenshot_permission").boolean(c.screenshot_permission);
  w.key("system_audio_permission").boolean(c.system_audio_permission);
  w.key("accessibility_permission").boolean(c.accessibility_permission);
}

void write_payload(json::Writer& w, const DictationStateUpdate& d) {
  w.key("session_id").str(d.session_id);
  w.key("status").str(enum_name(d.status));
  w.key("state");
  if (d.state) write_snapshot(w, *d.state);
  else w.null();
  w.key("result_text").opt_str(d.result_text);
  w.key("error").opt_str(d.error);
}

void write_payload(json::Writer& w, const MeetingStateUpdate& m) {
  w.key("session_id").str(m.session_id);
  w.key("status").str(enum_name(m.status));
  w.key("state");
  if (m.state) write_snapshot(w, *m.state);
  else w.null();
  w.key("error").opt_str(m.error);
  w.key("upload_progress").opt_f64(m.upload_progress);
  w.key("offline_job_status");
  if (m.offline_job_status) w.str(enum_name(*m.offline_job_status));
  else w.null();
  w.key("offline_job_progress").opt_f64(m.offline_job_progress);
}

constexpr const char* kTags[] = {"sync_chunk",   "mic_chunk",   "runtime_info",        "state",
                                 "check_result", "dictation_state_update", "meeting_state_update"};

}  // namespace

std::string serialize_event(const RpcEvent& event, std::size_t reserve) {
  json::Writer w(reserve);
  w.begin_object().key(kTags[event.index()]).begin_object();
  std::visit([&](const auto& p) { write_payload(w, p); }, event);
  w.end_object().end_object();
  return std::move(w).text();
}

std::string to_text(const CheckResult& r) {
  return fmt::format(
      "CheckResult {{ session_id: {}, microphone_permission: {}, screenshot_permission: {}, "
      "system_audio_permission: {}, accessibility_permission: {} }}",
      log::debug_quote(r.session_id), r.microphone_permission, r.screenshot_permission, r.system_audio_permission,
      r.accessibility_permission);
}

}  // namespace tarvex
