// The transcript view: snapshots, deltas, report order, conversion, and the
// event the worker sends.
#include "meeting/grpc_worker/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "meeting/grpc_worker/streaming.hpp"

using namespace tarvex;
namespace pb = tarvex::voice::pb;

namespace {

pb::Transcript segment(std::string uuid, double start = 0, double end = 0, std::string text = "t") {
  pb::Transcript t;
  t.set_uuid(std::move(uuid));
  t.set_start_time(start);
  t.set_end_time(end);
  t.set_text(std::move(text));
  return t;
}

std::vector<std::string> uuids(const TranscriptView& v) {
  std::vector<std::string> out;
  for (const auto& e : v.entries) out.push_back(e.uuid);
  return out;
}

TEST(TranscriptEntry, ConversionTable) {
  struct Case {
    std::string speaker, people;
    int track;
    std::optional<std::string> speaker_out, people_out;
    TranscriptTrack track_out;
  };
  const Case cases[] = {
      {"", "", 1, std::nullopt, std::nullopt, TranscriptTrack::Microphone},
      {"S1", "", 2, "S1", std::nullopt, TranscriptTrack::System},
      {"", "p-7", 0, std::nullopt, "p-7", TranscriptTrack::Unspecified},
      {"S2", "p", 7, "S2", "p", TranscriptTrack::Unspecified},
      {"S3", "p", -1, "S3", "p", TranscriptTrack::Unspecified},
  };
  for (const auto& c : cases) {
    pb::Transcript t = segment("u", 1.5, 2.5, "hello");
    t.set_speaker(c.speaker);
    t.set_people(c.people);
    t.set_track(static_cast<pb::TranscriptTrack>(c.track));
    t.set_is_final(true);
    TranscriptEntry e = transcript_entry_from_wire(t);
    EXPECT_EQ(e.uuid, "u");
    EXPECT_EQ(e.text, "hello");
    EXPECT_EQ(e.start_time, 1.5);
    EXPECT_EQ(e.end_time, 2.5);
    EXPECT_TRUE(e.is_final);
    EXPECT_EQ(e.speaker, c.speaker_out) << c.track;
    EXPECT_EQ(e.people, c.people_out) << c.track;
    EXPECT_EQ(e.track, c.track_out) << c.track;
  }
}

TEST(TranscriptView, ReportOrderTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<pb::Transcript> in;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"start first", {segment("a", 2, 3), segment("b", 1, 9)}, {"b", "a"}},
      {"then end", {segment("a", 1, 3), segment("b", 1, 2)}, {"b", "a"}},
      {"then uuid bytes, prefix first", {segment("b", 1, 1), segment("a10", 1, 1), segment("a1", 1, 1)}, {"a1", "a10", "b"}},
      {"NaN start: the end decides", {segment("a", nan, 5), segment("b", 1, 4)}, {"b", "a"}},
      {"NaN both: the uuid decides", {segment("b", nan, nan), segment("a", 1, 2)}, {"a", "b"}},
      {"bytes above 0x7f after ASCII", {segment("\xC3\xA9", 0, 0), segment("z", 0, 0)}, {"z", "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    TranscriptView view;
    pb::StreamState state;
    for (const auto& t : c.in) *state.add_transcripts() = t;
    apply_stream_state(view, state);
    EXPECT_EQ(uuids(view), c.order) << c.name;
  }
}

TEST(TranscriptView, LongListsSortLikeShortOnes) {
  // Above 20 entries the merge sort takes over; equal keys keep no order of
  // their own (uuids are distinct), so the result is fully determined.
  std::vector<TranscriptEntry> entries;
  for (int i = 0; i < 57; ++i) {
    TranscriptEntry e;
    e.uuid = "u" + std::to_string((i * 37) % 57);
    e.start_time = (i * 7) % 5;
    e.end_time = i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : (i * 11) % 4;
    entries.push_back(e);
  }
  auto sorted = entries;
  sort_entries(sorted);
  ASSERT_EQ(sorted.size(), entries.size());
  for (std::size_t i = 1; i < sorted.size(); ++i)
    EXPECT_LE(sorted[i - 1].start_time, sorted[i].start_time) << i;
}

TEST(TranscriptView, SnapshotsAndDeltas) {
  TranscriptView view;
  EXPECT_FALSE(view.initialized);
  EXPECT_EQ(view.acked_sequence_id, -1);

  pb::StreamState state;
  state.set_audio_time(3.5);
  state.set_sequence_id(4);
  *state.add_transcripts() = segment("x", 1, 2, "first");
  *state.add_transcripts() = segment("x", 1, 2, "later");  // the later one stays
  *state.add_transcripts() = segment("y", 0, 1);
  apply_stream_state(view, state);
  EXPECT_TRUE(view.initialized);
  EXPECT_EQ(view.acked_sequence_id, 4);
  ASSERT_EQ(uuids(view), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(view.entries[1].text, "later");

  // Without audio_time and sequence_id both stay, and so does the ack.
  pb::StreamDelta delta;
  *delta.add_transcript_upserts() = segment("z", 5, 6);
  apply_stream_delta(view, delta);
  EXPECT_EQ(view.audio_time, 3.5);
  EXPECT_EQ(view.sequence_id, 4);
  EXPECT_EQ(view.acked_sequence_id, 4);
  EXPECT_EQ(uuids(view), (std::vector<std::string>{"y", "x", "z"}));

  // Upserts go before deletes; an unknown uuid is ignored; 0.0 is a value.
  delta.Clear();
  delta.set_audio_time(0.0);
  delta.set_sequence_id(9);
  *delta.add_transcript_upserts() = segment("w", 0, 0);
  delta.add_transcript_deletes("w");
  delta.add_transcript_deletes("y");
  delta.add_transcript_deletes("nope");
  apply_stream_delta(view, delta);
  EXPECT_EQ(view.audio_time, 0.0);
  EXPECT_EQ(view.acked_sequence_id, 9);
  EXPECT_EQ(uuids(view), (std::vector<std::string>{"x", "z"}));

  // A new snapshot replaces everything, a negative sequence id included.
  state.Clear();
  state.set_sequence_id(-1);
  apply_stream_state(view, state);
  EXPECT_TRUE(view.entries.empty());
  EXPECT_EQ(view.acked_sequence_id, -1);
  EXPECT_EQ(view.sequence_id, -1);

  auto snap = take_snapshot(view);
  EXPECT_EQ(snap.sequence_id, -1);
  EXPECT_TRUE(snap.transcripts.empty());
}

TEST(TranscriptView, DeltaBeforeAnySnapshotApplies) {
  TranscriptView view;
  pb::StreamDelta delta;
  delta.set_sequence_id(2);
  *delta.add_transcript_upserts() = segment("a", 0, 1);
  apply_stream_delta(view, delta);
  EXPECT_FALSE(view.initialized);
  EXPECT_EQ(view.acked_sequence_id, 2);
  EXPECT_EQ(uuids(view), std::vector<std::string>{"a"});
}

MeetingWorkerAudio chunk(std::uint64_t id) { return MeetingWorkerAudio{{1}, {2}, id}; }

std::vector<std::uint64_t> buffered(const MeetingStreamState& s) {
  std::vector<std::uint64_t> out;
  for (const auto& a : s.resend_buffer) out.push_back(a.sequence_id);
  return out;
}

TEST(ResendBuffer, CapacityAcknowledgementAndEnd) {
  // Chunks a stream has had (sent) go once the buffer is full; chunks none
  // has had yet only beyond 256, and once sent only `capacity` (at least one)
  // of them stay.
  struct Case {
    std::uint64_t capacity;
    int chunks;
    std::size_t kept;
    bool sent = false;
    std::size_t kept_once_sent = 0;
  };
  for (const auto& c : {Case{200, 250, 200, true}, Case{0, 250, 1, true}, Case{3, 2, 2, true},
                        Case{3, 250, 250, false, 3}, Case{0, 300, 256, false, 1}, Case{300, 350, 300, false, 300}}) {
    MeetingStreamState s;
    for (int i = 0; i < c.chunks; ++i) {
      record_worker_message(s, c.capacity, chunk(i));
      if (c.sent) voice::note_sent_from_resend_buffer(s.resend_buffer, c.capacity, s.newest_sent, i);
    }
    ASSERT_EQ(s.resend_buffer.size(), c.kept) << c.capacity;
    EXPECT_EQ(s.resend_buffer.back().sequence_id, std::uint64_t(c.chunks - 1));
    EXPECT_EQ(s.resend_buffer.front().sequence_id, std::uint64_t(c.chunks) - c.kept);
    if (c.sent) continue;
    std::vector<std::uint64_t> ids;
    for (const auto& a : s.resend_buffer) ids.push_back(a.sequence_id);
    for (const auto id : ids) voice::note_sent_from_resend_buffer(s.resend_buffer, c.capacity, s.newest_sent, id);
    ASSERT_EQ(s.resend_buffer.size(), c.kept_once_sent) << c.capacity;
    EXPECT_EQ(s.resend_buffer.back().sequence_id, std::uint64_t(c.chunks - 1));
  }

  MeetingStreamState s;
  for (int i = 0; i < 5; ++i) record_worker_message(s, 200, chunk(i));
  s.view.acked_sequence_id = 2;
  trim_resend_buffer(s);
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4}));
  record_worker_message(s, 200, chunk(1));  // already acknowledged: not kept
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4}));
  s.view.acked_sequence_id = -1;
  trim_resend_buffer(s);
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4}));
  s.end_requested = true;
  record_worker_message(s, 200, chunk(9));
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4}));
}

TEST(MeetingStateUpdateEvent, CarriesEveryField) {
  auto [tx, rx] = channel<std::string>();
  TranscriptSnapshot snap{2.5, 7, {TranscriptEntry{"u", "hi", 0, 1, std::nullopt, "p", true, TranscriptTrack::System}}};
  send_meeting_state_update(tx, "s-1", MeetingStatus::Waiting, snap, "oops", 50.0, OfflineJobStatus::Running, 12.5);
  send_meeting_state_update(tx, "s-1", MeetingStatus::Connecting);
  auto first = nlohmann::json::parse(*rx.recv())["meeting_state_update"];
  EXPECT_EQ(first["session_id"], "s-1");
  EXPECT_EQ(first["status"], "waiting");
  EXPECT_EQ(first["state"]["audio_time"], 2.5);
  EXPECT_EQ(first["state"]["sequence_id"], 7);
  EXPECT_EQ(first["state"]["transcripts"][0]["speaker"], nullptr);
  EXPECT_EQ(first["state"]["transcripts"][0]["track"], "system");
  EXPECT_EQ(first["error"], "oops");
  EXPECT_EQ(first["upload_progress"], 50.0);
  EXPECT_EQ(first["offline_job_status"], "running");
  EXPECT_EQ(first["offline_job_progress"], 12.5);
  auto second = nlohmann::json::parse(*rx.recv())["meeting_state_update"];
  EXPECT_EQ(second.dump(),
            R"({"error":null,"offline_job_progress":null,"offline_job_status":null,"session_id":"s-1","state":null,"status":"connecting","upload_progress":null})");
  // A closed event channel is no failure.
  rx.reset();
  send_meeting_state_update(tx, "s-1", MeetingStatus::Error, std::nullopt, "late");
}

}  // namespace
