#include "meeting/grpc_worker/events.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace tarvex {
namespace {

// -1, 0, 1; NaN on either side is equal, so the next key decides.
int compare_times(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool before(const TranscriptEntry& a, const TranscriptEntry& b) {
  if (int c = compare_times(a.start_time, b.start_time)) return c < 0;
  if (int c = compare_times(a.end_time, b.end_time)) return c < 0;
  return a.uuid < b.uuid;  // char_traits compares bytes as unsigned
}

// Hand-written rather than std::stable_sort: with NaN times the order is not
// a strict weak ordering, and these stay within bounds whatever it answers.
void insertion_sort(std::vector<TranscriptEntry>& v, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo + 1; i < hi; ++i) {
    TranscriptEntry moving = std::move(v[i]);
    std::size_t j = i;
    while (j > lo && before(moving, v[j - 1])) {
      v[j] = std::move(v[j - 1]);
      --j;
    }
    v[j] = std::move(moving);
  }
}

void merge_sort(std::vector<TranscriptEntry>& v, std::vector<TranscriptEntry>& scratch, std::size_t lo,
                std::size_t hi) {
  if (hi - lo <= 20) {
    insertion_sort(v, lo, hi);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  merge_sort(v, scratch, lo, mid);
  merge_sort(v, scratch, mid, hi);
  scratch.clear();
  std::size_t i = lo, j = mid;
  while (i < mid && j < hi) scratch.push_back(std::move(before(v[j], v[i]) ? v[j++] : v[i++]));
  while (i < mid) scratch.push_back(std::move(v[i++]));
  while (j < hi) scratch.push_back(std::move(v[j++]));
  for (std::size_t k = 0; k < scratch.size(); ++k) v[lo + k] = std::move(scratch[k]);
}

template <class Transcripts>
void upsert_entries(TranscriptView& view, const Transcripts& transcripts) {
  for (const auto& t : transcripts) view.entries_by_uuid.insert_or_assign(t.uuid(), transcript_entry_from_wire(t));
}

void rebuild_entries(TranscriptView& view) {
  view.entries.clear();
  view.entries.reserve(view.entries_by_uuid.size());
  for (const auto& [uuid, entry] : view.entries_by_uuid) view.entries.push_back(entry);
  sort_entries(view.entries);
}

std::optional<std::string> unless_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

TranscriptEntry transcript_entry_from_wire(const voice::pb::Transcript& t) {
  return TranscriptEntry{
      .uuid = t.uuid(),
      .text = t.text(),
      .start_time = t.start_time(),
      .end_time = t.end_time(),
      .speaker = unless_empty(t.speaker()),
      .people = unless_empty(t.people()),
      .is_final = t.is_final(),
      .track = voice::transcript_track_from_wire(t.track()),
  };
}

void sort_entries(std::vector<TranscriptEntry>& entries) {
  std::vector<TranscriptEntry> scratch;
  if (entries.size() > 20) scratch.reserve(entries.size());
  merge_sort(entries, scratch, 0, entries.size());
}

void apply_stream_state(TranscriptView& view, const voice::pb::StreamState& state) {
  view.audio_time = state.audio_time();
  view.sequence_id = state.sequence_id();
  view.entries_by_uuid.clear();
  upsert_entries(view, state.transcripts());
  rebuild_entries(view);
  view.initialized = true;
  view.acked_sequence_id = state.sequence_id();
}

void apply_stream_delta(TranscriptView& view, const voice::pb::StreamDelta& delta) {
  if (delta.has_audio_time()) view.audio_time = delta.audio_time();
  if (delta.has_sequence_id()) {
    view.sequence_id = delta.sequence_id();
    view.acked_sequence_id = delta.sequence_id();
  }
  upsert_entries(view, delta.transcript_upserts());
  for (const auto& uuid : delta.transcript_deletes()) view.entries_by_uuid.erase(uuid);
  rebuild_entries(view);
}

TranscriptSnapshot take_snapshot(const TranscriptView& view) {
  return TranscriptSnapshot{view.audio_time, view.sequence_id, view.entries};
}

void send_meeting_state_update(EventSender& events, const std::string& session_id, MeetingStatus status,
                               std::optional<TranscriptSnapshot> state, std::optional<std::string> error,
                               std::optional<double> upload_progress,
                               std::optional<OfflineJobStatus> offline_job_status,
                               std::optional<double> offline_job_progress) {
  MeetingStateUpdate update{session_id,      status,          std::move(state), std::move(error),
                            upload_progress, offline_job_status, offline_job_progress};
  (void)events.send(serialize_event(update, 128));
}

}  // namespace tarvex
