#pragma once
// StreamDictation for the fake speech service: the responses a script sends,
// the conditions it waits for, and what the tests read back of a call.
//
//   fake.script("StreamDictation", Script()
//                                      .after_calls("Ping", 1).send(dictation::init(-1))
//                                      .on_request(dictation::audio(3)).send(dictation::delta(2, 0.5))
//                                      .on_end_of_stream().send(dictation::result_text("hello"))
//                                      .hold());
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvex_voice/fake_voice.hpp"

namespace tarvex::fake_voice::dictation {

struct Segment {
  std::string uuid;
  std::string text;
  double start_time = 0;
  double end_time = 0;
};

inline void fill(pb::Transcript& t, const Segment& s) {
  t.set_uuid(s.uuid);
  t.set_text(s.text);
  t.set_start_time(s.start_time);
  t.set_end_time(s.end_time);
}

// ---- responses ----

inline pb::DictationResponse init(std::int64_t sequence_id, double audio_time = 0,
                                  const std::vector<Segment>& segments = {}) {
  pb::DictationResponse r;
  auto* state = r.mutable_init()->mutable_state();
  state->set_sequence_id(sequence_id);
  state->set_audio_time(audio_time);
  for (const auto& s : segments) fill(*state->add_transcripts(), s);
  return r;
}

inline pb::DictationResponse init_without_state() {
  pb::DictationResponse r;
  r.mutable_init();
  return r;
}

inline pb::DictationResponse delta(std::optional<std::int64_t> sequence_id, std::optional<double> audio_time,
                                   const std::vector<Segment>& upserts = {},
                                   const std::vector<std::string>& deletes = {}) {
  pb::DictationResponse r;
  auto* d = r.mutable_delta();
  if (sequence_id) d->set_sequence_id(*sequence_id);
  if (audio_time) d->set_audio_time(*audio_time);
  for (const auto& s : upserts) fill(*d->add_transcript_upserts(), s);
  for (const auto& uuid : deletes) d->add_transcript_deletes(uuid);
  return r;
}

inline pb::DictationResponse result_text(std::string text, double audio_time = 0) {
  pb::DictationResponse r;
  r.mutable_result()->set_audio_time(audio_time);
  r.mutable_result()->set_text(std::move(text));
  return r;
}

inline pb::DictationResponse result_edited_text(std::string text) {
  pb::DictationResponse r;
  r.mutable_result()->set_edited_text(std::move(text));
  return r;
}

inline pb::DictationResponse result_without_content() {
  pb::DictationResponse r;
  r.mutable_result();
  return r;
}

// A response without a payload.
inline pb::DictationResponse empty_response() { return {}; }

// ---- conditions ----

// The audio_chunk of frame `sequence_id`.
inline std::function<bool(const RequestRecord&)> audio(std::uint64_t sequence_id) {
  return [sequence_id](const RequestRecord& r) {
    if (!r.decoded) return false;
    const auto& request = r.as<pb::DictationRequest>();
    return request.has_audio_chunk() && request.audio_chunk().sequence_id() == sequence_id;
  };
}

// A dictation that ends well: an empty transcript at the start, `text` once
// the recorder ends the audio.
inline Script answering(std::string text) {
  return Script().on_request_of("start").send(init(-1)).on_end_of_stream().send(result_text(std::move(text))).hold();
}

// ---- what a call received ----

inline std::vector<pb::DictationRequest> requests(const CallRecord& call) {
  std::vector<pb::DictationRequest> out;
  for (const auto& r : call.requests) out.push_back(r.as<pb::DictationRequest>());
  return out;
}

// S(tart) A(udio) U (context update) E(nd), one letter a request.
inline std::string kinds(const std::vector<pb::DictationRequest>& rs) {
  std::string out;
  for (const auto& r : rs) {
    switch (r.request_case()) {
      case pb::DictationRequest::kStart: out += 'S'; break;
      case pb::DictationRequest::kAudioChunk: out += 'A'; break;
      case pb::DictationRequest::kContextUpdate: out += 'U'; break;
      case pb::DictationRequest::kEndOfStream: out += 'E'; break;
      default: out += '?';
    }
  }
  return out;
}

inline std::vector<std::uint64_t> audio_ids(const std::vector<pb::DictationRequest>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs)
    if (r.has_audio_chunk()) out.push_back(r.audio_chunk().sequence_id());
  return out;
}

}  // namespace tarvex::fake_voice::dictation
