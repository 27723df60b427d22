#include "tarvex_voice/fake_offline.hpp"

#include <utility>

namespace tarvex::fake_voice {
namespace {

constexpr std::string_view kGetJob = "GetOfflineMeetingJob";

Script& wait_for(Script& s, AnswerAt at) {
  switch (at.kind) {
    case AnswerAt::Kind::EndOfStream: return s.on_end_of_stream();
    case AnswerAt::Kind::HalfClose: return s.on_half_close();
    case AnswerAt::Kind::Requests: return s.after_requests(at.n);
    case AnswerAt::Kind::Chunk:
      return s.on_request([id = at.n](const RequestRecord& r) {
        if (!r.decoded) return false;
        const auto& m = r.as<pb::MeetingRequest>();
        return m.has_audio_chunk() && m.audio_chunk().sequence_id() == id;
      });
  }
  return s;
}

Script answer_script(const JobAnswer& answer) {
  if (const auto* status = std::get_if<grpc::Status>(&answer))
    return Script::status(status->error_code(), status->error_message());
  return Script::answer(std::get<pb::GetOfflineMeetingJobResponse>(answer));
}

}  // namespace

AnswerAt at_end_of_stream() { return {AnswerAt::Kind::EndOfStream, 0}; }
AnswerAt at_half_close() { return {AnswerAt::Kind::HalfClose, 0}; }
AnswerAt after_chunk(std::uint64_t sequence_id) { return {AnswerAt::Kind::Chunk, sequence_id}; }
AnswerAt after_requests(std::size_t n) { return {AnswerAt::Kind::Requests, n}; }

pb::SubmitOfflineMeetingResponse submitted_job(std::string job_id, std::string session_id) {
  pb::SubmitOfflineMeetingResponse r;
  r.set_job_id(std::move(job_id));
  r.set_session_id(std::move(session_id));
  return r;
}

Script submit_answers(AnswerAt at, std::string job_id) {
  Script s;
  wait_for(s, at).send(submitted_job(std::move(job_id))).finish();
  return s;
}

Script submit_fails(AnswerAt at, grpc::Status status) {
  Script s;
  wait_for(s, at).finish(std::move(status));
  return s;
}

Script submit_pausing(std::size_t before_pause, std::chrono::milliseconds pause, std::string job_id) {
  Script s;
  s.after_requests(before_pause).pause_reading().delay(pause).resume_reading();
  wait_for(s, at_end_of_stream()).send(submitted_job(std::move(job_id))).finish();
  return s;
}

pb::GetOfflineMeetingJobResponse job_response(int status, std::optional<double> progress, bool with_state) {
  pb::GetOfflineMeetingJobResponse r;
  r.set_status(static_cast<pb::OfflineJobStatus>(status));
  if (progress) r.set_progress(*progress);
  if (with_state) r.mutable_state();
  return r;
}

void script_job_answers(FakeVoice& fake, const std::vector<JobAnswer>& answers, std::optional<JobAnswer> then) {
  for (const auto& a : answers) fake.script(kGetJob, answer_script(a));
  fake.set_default(kGetJob, then ? answer_script(*then) : Script::held());
}

std::vector<pb::MeetingRequest> meeting_requests(const CallRecord& call) {
  std::vector<pb::MeetingRequest> out;
  for (const auto& r : call.requests) out.push_back(r.decoded ? r.as<pb::MeetingRequest>() : pb::MeetingRequest());
  return out;
}

std::string request_kinds(const std::vector<pb::MeetingRequest>& requests) {
  std::string out;
  for (const auto& r : requests) {
    switch (r.request_case()) {
      case pb::MeetingRequest::kStart: out += 'S'; break;
      case pb::MeetingRequest::kAudioChunk: out += 'A'; break;
      case pb::MeetingRequest::kConfigStream: out += 'C'; break;
      case pb::MeetingRequest::kEndOfStream: out += 'E'; break;
      default: out += '?';
    }
  }
  return out;
}

std::string stream_end(const CallRecord& call) {
  // A half-close that came first told the service the stream was whole,
  // whatever happened to the call afterwards.
  if (call.half_closed) return "half-closed";
  if (call.cancelled) return "cancelled";
  return "open";
}

std::vector<JobPoll> job_polls(const FakeVoice& fake) {
  std::vector<JobPoll> out;
  for (const auto& c : fake.calls(kGetJob)) {
    JobPoll p{c.started, std::nullopt, {}, c.metadata_values("token")};
    if (!c.requests.empty()) {
      p.request_at = c.requests[0].at;
      if (c.requests[0].decoded) p.job_id = c.requests[0].as<pb::GetOfflineMeetingJobRequest>().job_id();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarvex::fake_voice
