#pragma once
// How a meeting worker reaches the service: the cached client for its URL,
// and the request that opens each stream.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "meeting/grpc_worker/worker.hpp"
#include "tarvex_voice/global_client.hpp"

namespace tarvex {

// What a request the call no longer takes is refused with.
inline constexpr const char* kRequestStreamClosed = "request stream closed";

// The client for `settings.grpc_url`. A failure is the text "Failed to
// connect Tarvex Voice gRPC: " followed by the error and its causes.
asio::awaitable<std::expected<VoiceServiceClient, std::string>> meeting_worker_connect(MeetingStreamConfig config,
                                                                                        std::string grpc_url);

// The MeetingStart of the settings; `resume` once a stream of this worker has
// had its init.
voice::pb::MeetingRequest build_meeting_start(const MeetingWorkerSettings& settings, bool resume);

}  // namespace tarvex
