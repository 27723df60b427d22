// The speech service's responses on arbitrary bytes, read as each response
// type. Checked after each input and type:
// - a failure names itself with the fixed prefix;
// - what decodes, protobuf decodes too (the checks are stricter, never looser);
// - what decodes encodes to bytes that decode to the same message (NaN
//   equal to NaN).
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <memory>

#include "fuzz_support.hpp"
#include "tarvex_voice/codec.hpp"

using namespace tarvex;
using namespace tarvex::fuzz;
using namespace tarvex::voice;

namespace {

template <class M>
void check_type(std::string_view bytes) {
  auto decoded = decode<M>(bytes);
  if (!decoded) {
    check(starts_with(decoded.error().message(), "failed to decode Protobuf message: "),
          "decode failures carry the fixed prefix", decoded.error().message());
    return;
  }
  M theirs;
  check(theirs.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())),
        "what our checks accept, protobuf parses", M::descriptor()->name());
  auto again = decode<M>(encode_message(*decoded));
  check(again.has_value(), "a decoded message encodes to bytes that decode", M::descriptor()->name());
  // A NaN on the wire is a value like any other: it must survive the trip.
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  check(differencer.Compare(*decoded, *again), "the round trip keeps the message", decoded->DebugString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = as_text(data, size);
  check_type<pb::MeetingResponse>(bytes);
  check_type<pb::DictationResponse>(bytes);
  check_type<pb::SubmitOfflineMeetingResponse>(bytes);
  check_type<pb::GetOfflineMeetingJobResponse>(bytes);
  check_type<pb::LabelPeopleResponse>(bytes);
  check_type<pb::PingResponse>(bytes);
  return 0;
}
