#include "tarvex_voice/codec.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "telemetry.hpp"

namespace tarvex::voice {
namespace {

constexpr std::string_view kProtobufTarget = "tarvex_recorder::tarvex_voice::protobuf";

void protobuf_log(google::protobuf::LogLevel, const char* file, int line, const std::string& message) {
  TLOG_DEBUG(kProtobufTarget, message, {{"file", file ? file : ""}, {"line", line}});
}

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Delimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

const char* wire_type_name(std::uint32_t w) {
  switch (w) {
    case Varint: return "varint";
    case Fixed64: return "64-bit";
    case Delimited: return "length-delimited";
    case StartGroup: return "start group";
    case EndGroup: return "end group";
    case Fixed32: return "32-bit";
  }
  return "unknown";
}

std::uint32_t wire_type_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return Fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return Fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return Delimited;
    case FieldDescriptor::TYPE_GROUP:
      return StartGroup;
    default:
      return Varint;
  }
}

// A failure and the (message, field) pairs it happened in, innermost first.
struct DecodeFailure {
  std::string what;
  std::vector<std::string> fields;
};

// Walks the wire form of one message against its descriptor (null: a group
// or message nobody knows, only skipped).
class Checker {
 public:
  Checker(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  std::optional<DecodeFailure> message(const Descriptor* d, int depth) {
    while (p_ < end_) {
      std::uint64_t key = 0;
      if (auto f = varint(key)) return f;
      if (auto f = field(d, key, depth)) return f;
    }
    return std::nullopt;
  }

 private:
  std::optional<DecodeFailure> field(const Descriptor* d, std::uint64_t key, int depth) {
    if (key > UINT32_MAX) return DecodeFailure{"invalid key value: " + std::to_string(key), {}};
    const auto wire = static_cast<std::uint32_t>(key & 7);
    const auto tag = static_cast<std::uint32_t>(key >> 3);
    if (wire > Fixed32) return DecodeFailure{"invalid wire type value: " + std::to_string(wire), {}};
    if (tag == 0) return DecodeFailure{"invalid tag value: 0", {}};
    if (wire == EndGroup) return DecodeFailure{"unexpected end group tag", {}};
    const FieldDescriptor* f = d ? d->FindFieldByNumber(static_cast<int>(tag)) : nullptr;
    auto in_field = [&](std::optional<DecodeFailure> failure) {
      if (failure && f) failure->fields.push_back(d->name() + "." + f->name());
      return failure;
    };
    if (f) {
      const std::uint32_t expected = wire_type_of(f);
      if (wire != expected && !(f->is_packable() && wire == Delimited))
        return in_field(DecodeFailure{std::string("invalid wire type: ") + wire_type_name(wire) + " (expected " +
                                          wire_type_name(expected) + ")",
                                      {}});
    }
    switch (wire) {
      case Varint: {
        std::uint64_t v = 0;
        return in_field(varint(v));
      }
      case Fixed64:
        return in_field(skip(8));
      case Fixed32:
        return in_field(skip(4));
      case StartGroup:
        return in_field(group(tag, depth + 1));
      default:
        break;
    }
    std::uint64_t len = 0;
    if (auto e = varint(len)) return in_field(e);
    if (len > static_cast<std::uint64_t>(end_ - p_)) return in_field(DecodeFailure{"buffer underflow", {}});
    const std::uint8_t* body = p_;
    p_ += len;
    if (!f) return std::nullopt;
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > kDecodeDepthLimit) return in_field(DecodeFailure{"recursion limit reached", {}});
      Checker nested(body, p_);
      return in_field(nested.message(f->message_type(), depth + 1));
    }
    if (f->type() == FieldDescriptor::TYPE_STRING &&
        !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(body), len)))
      return in_field(DecodeFailure{"invalid string value: data is not UTF-8 encoded", {}});
    if (f->is_packable()) return in_field(packed(f, body, p_));
    return std::nullopt;
  }

  std::optional<DecodeFailure> packed(const FieldDescriptor* f, const std::uint8_t* b, const std::uint8_t* e) {
    const std::uint32_t w = wire_type_of(f);
    const auto n = static_cast<std::size_t>(e - b);
    if ((w == Fixed64 && n % 8) || (w == Fixed32 && n % 4)) return DecodeFailure{"invalid packed length", {}};
    if (w != Varint) return std::nullopt;
    Checker values(b, e);
    while (values.p_ < values.end_) {
      std::uint64_t v = 0;
      if (auto failure = values.varint(v)) return failure;
    }
    return std::nullopt;
  }

  // Skips a group up to its end tag; groups are never known fields here.
  std::optional<DecodeFailure> group(std::uint32_t tag, int depth) {
    if (depth > kDecodeDepthLimit) return DecodeFailure{"recursion limit reached", {}};
    while (p_ < end_) {
      std::uint64_t key = 0;
      if (auto f = varint(key)) return f;
      if ((key & 7) == EndGroup) {
        if ((key >> 3) != tag) return DecodeFailure{"unexpected end group tag", {}};
        return std::nullopt;
      }
      if (auto f = field(nullptr, key, depth)) return f;
    }
    return DecodeFailure{"unexpected end of group", {}};
  }

  std::optional<DecodeFailure> varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return DecodeFailure{"buffer underflow", {}};
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return DecodeFailure{"invalid varint", {}};
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return std::nullopt;
    }
    return DecodeFailure{"invalid varint", {}};
  }

  std::optional<DecodeFailure> skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return DecodeFailure{"buffer underflow", {}};
    p_ += n;
    return std::nullopt;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

void install_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&protobuf_log); });
}

std::string encode_message(const google::protobuf::Message& message) {
  install_protobuf_logging();
  std::string out;
  out.resize(message.ByteSizeLong());
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(out.size()));
  google::protobuf::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
  return out;
}

std::size_t encoded_len(const google::protobuf::Message& message) { return message.ByteSizeLong(); }

Result<> decode_message(std::string_view bytes, google::protobuf::Message& out) {
  install_protobuf_logging();
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker checker(p, p + bytes.size());
  if (auto failure = checker.message(out.GetDescriptor(), 0)) {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& f : failure->fields) text += f + ": ";
    return fail(text + failure->what);
  }
  // The wire form is known good here; protobuf's own nesting limit must not
  // be the stricter one.
  google::protobuf::io::CodedInputStream in(p, static_cast<int>(bytes.size()));
  in.SetRecursionLimit(2 * kDecodeDepthLimit);
  out.Clear();
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage())
    return fail("failed to decode Protobuf message: " + out.GetTypeName());
  out.DiscardUnknownFields();
  return {};
}

TranscriptTrack transcript_track_from_wire(int value) {
  switch (value) {
    case pb::TRANSCRIPT_TRACK_MICROPHONE: return TranscriptTrack::Microphone;
    case pb::TRANSCRIPT_TRACK_SYSTEM: return TranscriptTrack::System;
    default: return TranscriptTrack::Unspecified;
  }
}

OfflineJobStatus offline_job_status_from_wire(int value) {
  switch (value) {
    case pb::OFFLINE_JOB_STATUS_QUEUED: return OfflineJobStatus::Queued;
    case pb::OFFLINE_JOB_STATUS_RUNNING: return OfflineJobStatus::Running;
    case pb::OFFLINE_JOB_STATUS_SUCCEEDED: return OfflineJobStatus::Succeeded;
    case pb::OFFLINE_JOB_STATUS_FAILED: return OfflineJobStatus::Failed;
    case pb::OFFLINE_JOB_STATUS_CANCELED: return OfflineJobStatus::Canceled;
    default: return OfflineJobStatus::Unspecified;
  }
}

google::protobuf::Struct otel_carrier_struct(const OtelCarrier& carrier) {
  google::protobuf::Struct s;
  for (const auto& [k, v] : carrier) (*s.mutable_fields())[k].set_string_value(v);
  return s;
}

pb::LabelPeopleRequest label_people_request(LabelPeople command) {
  pb::LabelPeopleRequest r;
  r.set_session_id(std::move(command.session_id));
  r.set_user_id(std::move(command.user_id));
  for (auto& l : command.labels) {
    auto* label = r.add_labels();
    label->set_people_id(std::move(l.people_id));
    label->set_speaker_id(std::move(l.speaker_id));
  }
  return r;
}

}  // namespace tarvex::voice
