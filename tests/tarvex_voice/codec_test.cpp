#include "tarvex_voice/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarvex;
using namespace tarvex::voice;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Field `tag` as a length-delimited field holding `body`.
std::string field(int tag, const std::string& body) {
  std::string out;
  std::uint64_t key = static_cast<std::uint64_t>(tag) << 3 | 2;
  while (key >= 0x80) {
    out.push_back(static_cast<char>(key | 0x80));
    key >>= 7;
  }
  out.push_back(static_cast<char>(key));
  std::uint64_t len = body.size();
  while (len >= 0x80) {
    out.push_back(static_cast<char>(len | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<char>(len));
  return out + body;
}

TEST(VoiceCodec, EncodesRequestsExactly) {
  pb::MeetingRequest end;
  end.mutable_end_of_stream();
  pb::DictationRequest dictation_end;
  dictation_end.mutable_end_of_stream();
  pb::MeetingRequest empty_start;
  empty_start.mutable_start()->mutable_otel_carrier();
  pb::MeetingRequest no_cues;
  no_cues.mutable_config_stream();
  pb::DictationRequest no_context;
  no_context.mutable_context_update();
  pb::SpeakerCue cue;
  cue.add_timestamps(1.0);
  cue.add_timestamps(-0.5);
  cue.add_timestamps(2.25);
  pb::DictationContext negative;
  negative.set_version(-1);
  pb::MeetingStart resumed;
  resumed.set_resume(true);
  pb::PingRequest ping;
  ping.set_ping("ping_1");

  std::string packed = bytes({0x12, 24});
  for (double v : {1.0, -0.5, 2.25}) packed += std::string(reinterpret_cast<const char*>(&v), 8);

  struct Case {
    const char* name;
    const google::protobuf::Message& message;
    std::string expected;
  } cases[] = {
      {"meeting end of stream", end, bytes({0x2A, 0x00})},
      {"dictation end of stream", dictation_end, bytes({0x2A, 0x00})},
      {"empty start with empty carrier", empty_start, bytes({0x0A, 0x02, 0x3A, 0x00})},
      {"config stream without cues", no_cues, bytes({0x1A, 0x00})},
      {"context update without context", no_context, bytes({0x1A, 0x00})},
      {"three timestamps packed", cue, packed},
      {"negative version takes ten bytes", negative,
       bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"true is one byte", resumed, bytes({0x20, 0x01})},
      {"ping", ping, bytes({0x0A, 0x06, 'p', 'i', 'n', 'g', '_', '1'})},
  };
  for (const auto& c : cases) {
    std::string got = encode_message(c.message);
    EXPECT_EQ(hex(got), hex(c.expected)) << c.name;
    EXPECT_EQ(encoded_len(c.message), c.expected.size()) << c.name;
  }
}

TEST(VoiceCodec, StructKeysInByteOrderWhateverTheInsertionOrder) {
  OtelCarrier carrier{{"traceparent", "00-ab"}, {"Z", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"tracestate", ""}};
  pb::MeetingRequest first, second;
  *first.mutable_start()->mutable_otel_carrier() = otel_carrier_struct(carrier);
  // The same entries inserted in the other order give the same bytes.
  auto* fields = second.mutable_start()->mutable_otel_carrier()->mutable_fields();
  for (auto it = carrier.rbegin(); it != carrier.rend(); ++it) (*fields)[it->first].set_string_value(it->second);
  const std::string a = encode_message(first), b = encode_message(second);
  EXPECT_EQ(a, b);
  std::vector<std::string> keys;
  for (const char* k : {"Z", "a", "traceparent", "tracestate", "\xc3\xa9"}) keys.push_back(k);
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto p = a.find(field(1, k), at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p + 1;
  }
}

TEST(VoiceCodec, DecodesByTheRules) {
  // Transcript with track 7, an unknown tag 4 and a tag 20.
  std::string transcript = field(1, "hi") + bytes({0x20, 0x05}) + bytes({0x48, 0x07}) + bytes({0xA0, 0x01, 0x01}) +
                           field(7, "u1");
  auto init = decode<pb::MeetingResponse>(field(1, field(1, field(3, transcript))));
  ASSERT_TRUE(init) << init.error().message();
  const auto& t = init->init().state().transcripts(0);
  EXPECT_EQ(t.text(), "hi");
  EXPECT_EQ(t.uuid(), "u1");
  EXPECT_EQ(t.track(), 7);
  EXPECT_EQ(transcript_track_from_wire(t.track()), TranscriptTrack::Unspecified);
  EXPECT_EQ(transcript_track_from_wire(-1), TranscriptTrack::Unspecified);
  EXPECT_EQ(transcript_track_from_wire(2), TranscriptTrack::System);
  EXPECT_EQ(offline_job_status_from_wire(5), OfflineJobStatus::Canceled);
  EXPECT_EQ(offline_job_status_from_wire(6), OfflineJobStatus::Unspecified);
  std::string known_only;
  ASSERT_TRUE(init->SerializeToString(&known_only));
  EXPECT_EQ(known_only.find(bytes({0x20, 0x05})), std::string::npos) << "unknown fields are not kept";

  pb::Transcript negative_track;
  negative_track.set_track(static_cast<pb::TranscriptTrack>(-1));
  auto back = decode<pb::Transcript>(encode_message(negative_track));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->track(), -1);

  auto absent = decode<pb::StreamDelta>(bytes({0x10, 0x03}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_audio_time()) << "absent keeps the previous time";
  auto zero = decode<pb::StreamDelta>(bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->has_audio_time());
  EXPECT_EQ(zero->audio_time(), 0.0);

  // init, then delta: the variant read last wins.
  auto both = decode<pb::MeetingResponse>(field(1, "") + field(2, bytes({0x10, 0x09})));
  ASSERT_TRUE(both);
  ASSERT_TRUE(both->has_delta());
  EXPECT_EQ(both->delta().sequence_id(), 9);

  // A repeated message field merges its occurrences; a scalar keeps the last.
  auto merged = decode<pb::StreamState>(bytes({0x10, 0x01, 0x10, 0x02}) + field(3, field(1, "a")));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->sequence_id(), 2);

  auto dictation = decode<pb::DictationResponse>(field(3, field(2, "text") + field(3, "edited")));
  ASSERT_TRUE(dictation);
  EXPECT_EQ(dictation->result().edited_text(), "edited");
  EXPECT_FALSE(dictation->result().has_text());
}

TEST(VoiceCodec, DecodeFailuresNameWhatAndWhere) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const pb::MeetingResponse meeting;
  const pb::StreamState state;
  struct Case {
    const char* name;
    const google::protobuf::Message& type;
    std::string input;
    std::string message;  // after the prefix
  } cases[] = {
      {"wire type mismatch deep inside", meeting, field(1, field(1, field(3, field(8, "x")))),
       "Transcript.is_final: StreamState.transcripts: MeetingInit.state: MeetingResponse.init: invalid wire type: "
       "length-delimited (expected varint)"},
      {"double sent as varint", meeting, field(2, bytes({0x08, 0x01})),
       "StreamDelta.audio_time: MeetingResponse.delta: invalid wire type: varint (expected 64-bit)"},
      {"invalid UTF-8", meeting, field(1, field(1, field(3, field(1, "\xff\xfe")))),
       "Transcript.text: StreamState.transcripts: MeetingInit.state: MeetingResponse.init: invalid string value: "
       "data is not UTF-8 encoded"},
      {"tag 0", meeting, bytes({0x00, 0x01}), "invalid tag value: 0"},
      {"wire type 6", meeting, bytes({0x0E}), "invalid wire type value: 6"},
      {"key above 32 bits", meeting, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid key value: 34359738368"},
      {"nested length beyond its parent", meeting, field(1, bytes({0x0A, 0x05, 0x01})),
       "MeetingInit.state: MeetingResponse.init: buffer underflow"},
      {"truncated double", state, bytes({0x09, 0x00, 0x00}), "StreamState.audio_time: buffer underflow"},
      {"varint of eleven bytes", state,
       bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "StreamState.sequence_id: invalid varint"},
      {"end group without start", meeting, bytes({0x0C}), "unexpected end group tag"},
      {"group ended by another tag", meeting, bytes({0xA3, 0x01, 0xAC, 0x01}), "unexpected end group tag"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> out(c.type.New());
    Result<> r = decode_message(c.input, *out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), prefix + c.message) << c.name;
  }
}

TEST(VoiceCodec, NestingStopsAtOneHundredLevels) {
  // Unknown groups (tag 20) nested n deep inside a PingResponse.
  auto groups = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += bytes({0xA3, 0x01});
    for (int i = 0; i < n; ++i) s += bytes({0xA4, 0x01});
    return s;
  };
  auto ok = decode<pb::PingResponse>(groups(100) + field(1, "pong"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->pong(), "pong");
  auto deep = decode<pb::PingResponse>(groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(VoiceCodec, LabelPeopleRequestKeepsCommandOrder) {
  LabelPeople cmd{"s1", "u1", {{"p2", "spk1"}, {"p1", "spk0"}}};
  auto r = label_people_request(cmd);
  EXPECT_EQ(hex(encode_message(r)),
            hex(field(1, "s1") + field(2, "u1") + field(3, field(1, "p2") + field(2, "spk1")) +
                field(3, field(1, "p1") + field(2, "spk0"))));
  EXPECT_EQ(hex(encode_message(label_people_request({"s", "u", {}}))), hex(field(1, "s") + field(2, "u")));
}

}  // namespace
