#pragma once
// The fake service's offline meeting calls: SubmitOfflineMeeting scripts
// (a job id at the end of the upload or early, an empty one, a status, a
// pause in reading) and GetOfflineMeetingJob answered from a list, with
// readers of what the journal kept of them.
//
//   fake.script("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "job-1"));
//   script_job_answers(fake, {job_response(2), job_response(3, 1.0, true)});
//   ... the worker uploads and polls ...
//   auto requests = meeting_requests(fake.calls("SubmitOfflineMeeting").at(0));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvex_voice/fake_voice.hpp"

namespace tarvex::fake_voice {

// When a scripted SubmitOfflineMeeting call answers.
struct AnswerAt {
  enum class Kind { EndOfStream, HalfClose, Chunk, Requests } kind = Kind::EndOfStream;
  std::uint64_t n = 0;
};
AnswerAt at_end_of_stream();
// Once the client has closed its request stream.
AnswerAt at_half_close();
// Once the audio chunk with this sequence_id has been read.
AnswerAt after_chunk(std::uint64_t sequence_id);
// Once this many requests of any kind have been read.
AnswerAt after_requests(std::size_t n);

pb::SubmitOfflineMeetingResponse submitted_job(std::string job_id, std::string session_id = {});

// Answers `job_id` (empty: a response without one) at `at` and finishes OK.
Script submit_answers(AnswerAt at, std::string job_id);
// Finishes with `status` at `at`, without a response.
Script submit_fails(AnswerAt at, grpc::Status status);
// Reads `before_pause` requests, stops reading for `pause`, then reads on
// and answers `job_id` at the end of the upload.
Script submit_pausing(std::size_t before_pause, std::chrono::milliseconds pause, std::string job_id);

// One GetOfflineMeetingJob answer: a response or a status.
using JobAnswer = std::variant<pb::GetOfflineMeetingJobResponse, grpc::Status>;

// A response with `status` (any number, also one the protocol does not
// list), `progress` when given, and an empty finished transcript when
// `with_state`.
pb::GetOfflineMeetingJobResponse job_response(int status, std::optional<double> progress = std::nullopt,
                                              bool with_state = false);

// The next calls answer `answers` in order; every call after them answers
// `then` (a held call when absent).
void script_job_answers(FakeVoice& fake, const std::vector<JobAnswer>& answers,
                        std::optional<JobAnswer> then = std::nullopt);

// The requests of one StreamMeeting or SubmitOfflineMeeting call, decoded.
std::vector<pb::MeetingRequest> meeting_requests(const CallRecord& call);
// A trace of them: S(tart) A(udio) C(onfig) E(nd of stream).
std::string request_kinds(const std::vector<pb::MeetingRequest>& requests);
// How the client ended its request stream: "half-closed" (also when the
// call was cancelled afterwards), "cancelled" or "open" (neither yet).
std::string stream_end(const CallRecord& call);

// One GetOfflineMeetingJob call as the fake saw it.
struct JobPoll {
  Clock::time_point at;  // when the call arrived
  // When its request was read: the answer went out after it.
  std::optional<Clock::time_point> request_at;
  std::string job_id;
  std::vector<std::string> tokens;  // the "token" metadata values
};
std::vector<JobPoll> job_polls(const FakeVoice& fake);

}  // namespace tarvex::fake_voice
