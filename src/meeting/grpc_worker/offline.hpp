#pragma once
// The offline mode of the meeting worker (a replay's upload): the whole
// meeting goes up through one SubmitOfflineMeeting call, whose job is then
// polled with GetOfflineMeetingJob until it ends.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async_channel.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "rpc/event.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/grpc.hpp"

namespace tarvex {

// sent x 100 / total in whole percent (rounded down, an overflowing product
// counted as the largest value), at most 100; 0 while nothing was announced.
std::uint64_t upload_percentage(std::uint64_t sent, std::uint64_t total);

// `progress`, else processed / total seconds when the total is above 0; a
// share (0 to 1) becomes percent; the result is clamped to 0..100. Absent
// when the job says nothing usable.
std::optional<double> offline_job_progress(const voice::pb::GetOfflineMeetingJobResponse& job);

// Numbers the protocol does not list are "unspecified".
OfflineJobStatus offline_job_status(const voice::pb::GetOfflineMeetingJobResponse& job);

// What the SubmitOfflineMeeting call ends with: the service's answer or the
// call's status.
using SubmitResult = std::expected<voice::pb::SubmitOfflineMeetingResponse, grpc::Status>;

// The submit task's body: awaits the answer of the started call, whose
// requests the worker queues meanwhile, and then the call's status.
asio::awaitable<SubmitResult> offline_meeting_submit_task(std::shared_ptr<voice::VoiceCall> call);

// Replaces the submit task's body (tests); an empty function restores
// offline_meeting_submit_task. The function is called on the worker's
// strand before the worker queues its first request.
using OfflineSubmitTask = std::function<asio::awaitable<SubmitResult>(std::shared_ptr<voice::VoiceCall>)>;
void set_offline_submit_task(OfflineSubmitTask task);

// The offline mode from its "connecting" to its last event. It connects
// once: an upload that cannot reach the service is not retried.
asio::awaitable<void> run_offline_meeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                                          AsyncReceiver<MeetingWorkerMessage> input);

}  // namespace tarvex
