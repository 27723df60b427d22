#pragma once
// How a dictation worker reaches the service: the cached client for its URL,
// and the request that opens each stream.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "dictation/grpc_worker/worker.hpp"
#include "tarvex_voice/global_client.hpp"

namespace tarvex {

// The client for `grpc_url`. A failure is the text "Failed to connect Tarvex
// Voice gRPC: " followed by the error and its causes.
asio::awaitable<std::expected<VoiceServiceClient, std::string>> dictation_worker_connect(DictationStreamConfig config,
                                                                                          std::string grpc_url);

// The DictationStart of the settings: mode 2 for quick_edit, else 1; the
// context's text only for a "text" context that has one, its version cut to
// its low 32 bits, never its action item; `resume` once a stream of this
// worker has had its init.
voice::pb::DictationRequest build_dictation_start(const DictationWorkerSettings& settings, bool resume);

}  // namespace tarvex
