#pragma once
// Wire form of the speech service messages. Requests are encoded
// deterministically (map entries by key), so equal requests give equal
// bytes. Responses are checked field by field before protobuf reads them:
// protobuf itself skips a known field that arrives with the wrong wire type
// and logs (rather than names) a string that is not UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

#include "brimsa/tarvexvoice/v1/tarvex_voice.pb.h"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"

namespace tarvex::voice {

namespace pb = ::brimsa::tarvexvoice::v1;

// Nesting of messages (and of skipped groups) below the outermost message.
inline constexpr int kDecodeDepthLimit = 100;

// Sends protobuf's own log records into our log (debug level) instead of
// stderr; the codec's functions call it before touching protobuf.
void install_protobuf_logging();

std::string encode_message(const google::protobuf::Message& message);
std::size_t encoded_len(const google::protobuf::Message& message);

// Replaces `out` with the message in `bytes`. The error names what failed,
// then the (message, field) pairs being read, innermost first:
// "failed to decode Protobuf message: Transcript.is_final:
// StreamState.transcripts: ...: invalid wire type: length-delimited (expected
// varint)". Unknown fields are skipped and not kept.
Result<> decode_message(std::string_view bytes, google::protobuf::Message& out);

template <class M>
Result<M> decode(std::string_view bytes) {
  M m;
  if (auto r = decode_message(bytes, m); !r) return std::unexpected(std::move(r.error()));
  return m;
}

// Received enumeration numbers as event values; unknown numbers (negative
// ones too) are "unspecified".
TranscriptTrack transcript_track_from_wire(int value);
OfflineJobStatus offline_job_status_from_wire(int value);

// A telemetry carrier as a Struct of string values.
google::protobuf::Struct otel_carrier_struct(const OtelCarrier& carrier);

// The LabelPeople request of a command, labels in command order.
pb::LabelPeopleRequest label_people_request(LabelPeople command);

}  // namespace tarvex::voice
