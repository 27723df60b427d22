#pragma once
// The LabelPeople call: which person each speaker of a session is.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "result.hpp"
#include "rpc/command.hpp"

namespace tarvex {

inline constexpr const char* kLabelPeopleFailed = "Tarvex Voice LabelPeople gRPC failed";
// Without a deadline a call the service never answers would hold the server
// loop (and with it Stop and the state events) for as long as the
// connection lives.
inline constexpr std::chrono::seconds kLabelPeopleTimeout{10};

// Connects through the cache (10 s connect timeout, keep-alive 15 s / 5 s)
// and sends one LabelPeople request carrying `token_metadata` under "token".
// Any response is success; a call status fails with kLabelPeopleFailed and
// the status as its cause.
asio::awaitable<Result<>> voice_label_people_call(std::string url, LabelPeople command, std::string token_metadata);

}  // namespace tarvex
