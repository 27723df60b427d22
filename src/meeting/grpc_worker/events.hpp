#pragma once
// What a streaming worker reports: the transcript view it keeps of what the
// service says (snapshots and deltas keyed by segment uuid), its event form,
// and the one operation that emits a meeting worker's events. The dictation
// worker keeps the same view.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/event.hpp"
#include "rpc/event_sender.hpp"
#include "tarvex_voice/codec.hpp"

namespace tarvex {

struct TranscriptView {
  std::vector<TranscriptEntry> entries;  // report order, rebuilt after every update
  double audio_time = 0;
  std::int64_t sequence_id = 0;
  std::unordered_map<std::string, TranscriptEntry> entries_by_uuid;
  // The last sequence_id the service reported; -1: none yet.
  std::int64_t acked_sequence_id = -1;
  bool initialized = false;  // a snapshot has been applied
};

// Empty speaker and people become absent; tracks other than 1 and 2 are
// "unspecified".
TranscriptEntry transcript_entry_from_wire(const voice::pb::Transcript& transcript);

// Ascending start_time, then end_time, then uuid byte by byte; a comparison
// with a NaN counts as equal. Stable.
void sort_entries(std::vector<TranscriptEntry>& entries);

// Replaces the transcript by a snapshot (a uuid given twice keeps the later
// segment) and takes its sequence_id as the acknowledgement.
void apply_stream_state(TranscriptView& view, const voice::pb::StreamState& state);

// Absent audio_time and sequence_id keep their values; upserts go before
// deletes, so a delta that does both to one uuid removes it.
void apply_stream_delta(TranscriptView& view, const voice::pb::StreamDelta& delta);

TranscriptSnapshot take_snapshot(const TranscriptView& view);

// Serializes one meeting_state_update and sends it; a send to a closed event
// channel is ignored.
void send_meeting_state_update(EventSender& events, const std::string& session_id, MeetingStatus status,
                               std::optional<TranscriptSnapshot> state = std::nullopt,
                               std::optional<std::string> error = std::nullopt,
                               std::optional<double> upload_progress = std::nullopt,
                               std::optional<OfflineJobStatus> offline_job_status = std::nullopt,
                               std::optional<double> offline_job_progress = std::nullopt);

}  // namespace tarvex
