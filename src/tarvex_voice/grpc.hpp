#pragma once
// Calls to the speech service, awaitable on the shared runtime. Every
// coroutine here takes its arguments by value: they outlive the caller's
// expression. Every gRPC
// operation completes on one process-wide completion-queue thread, which only
// hands the result to the awaiting task: no runtime thread ever blocks in
// gRPC. Messages travel as raw bytes (the codec encodes and decodes them), so
// a missing response and one that does not decode are told apart.
//
//   auto call = co_await VoiceCall::start(client, kStreamMeetingMethod, {.token = token});
//   co_await call->send(encode_message(start));      // waits while the queue is full
//   while (auto bytes = co_await call->read()) ...    // responses until the end
//   grpc::Status status = co_await call->finish();
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex_voice/codec.hpp"
#include "tsan.hpp"

namespace tarvex::voice {

inline constexpr std::string_view kStreamMeetingMethod = "/brimsa.tarvexvoice.v1.TarvexVoiceService/StreamMeeting";
inline constexpr std::string_view kStreamDictationMethod = "/brimsa.tarvexvoice.v1.TarvexVoiceService/StreamDictation";
inline constexpr std::string_view kSubmitOfflineMeetingMethod =
    "/brimsa.tarvexvoice.v1.TarvexVoiceService/SubmitOfflineMeeting";
inline constexpr std::string_view kGetOfflineMeetingJobMethod =
    "/brimsa.tarvexvoice.v1.TarvexVoiceService/GetOfflineMeetingJob";
inline constexpr std::string_view kLabelPeopleMethod = "/brimsa.tarvexvoice.v1.TarvexVoiceService/LabelPeople";
inline constexpr std::string_view kPingMethod = "/brimsa.tarvexvoice.v1.TarvexVoiceService/Ping";

// Requests a call keeps queued before `send` waits for room.
inline constexpr std::size_t kRequestQueueCapacity = 256;

// Sends gRPC's and protobuf's own log records into our log (debug level), not
// to stderr. Idempotent; everything here calls it before touching gRPC.
void install_library_logging();

// "<CODE>: <message>", e.g. "UNAVAILABLE: Connection refused".
std::string status_text(const grpc::Status& status);
std::string_view status_code_name(grpc::StatusCode code);

// A client of the speech service over one channel. Copies share the channel
// and its connection.
class VoiceServiceClient {
 public:
  VoiceServiceClient() = default;  // no channel: for containers only
  explicit VoiceServiceClient(std::shared_ptr<grpc::Channel> channel);
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  grpc::GenericStub& stub() const { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

struct CallOptions {
  std::optional<std::string> token;  // the "token" metadata entry (checked by check_token_metadata)
  std::optional<std::chrono::milliseconds> timeout;  // none: the call has no deadline
  std::size_t queue_capacity = kRequestQueueCapacity;
};

// ---- the completion queue ----

// One pending operation; completed exactly once on the completion-queue thread.
class CompletionTag {
 public:
  virtual ~CompletionTag() = default;
  virtual void complete(bool ok) = 0;

  // Held while the operation is being started; the completion-queue thread
  // takes it before completing, so that what the start wrote (gRPC's own
  // call state among it) is seen there in that order, by ThreadSanitizer too.
  std::mutex starting;
};

// The process-wide queue; its thread starts on first use and runs until exit.
grpc::CompletionQueue& completion_queue();

namespace detail {
// Resumes an asio handler on its own executor from any thread. The handler's
// cancellation slot is cleared first, so that a cancellation emitted after
// the operation ended cannot reach it.
template <class... Args, class Handler>
std::move_only_function<void(Args...)> resumer(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), work = std::move(work)](Args... args) mutable {
    asio::post(work, [h = std::move(h), ... args = std::move(args)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(args)...);
    });
  };
}

class FunctionTag final : public CompletionTag {
 public:
  explicit FunctionTag(std::move_only_function<void(bool)> fn) : fn_(std::move(fn)) {}
  void complete(bool ok) override {
    auto fn = std::move(fn_);
    delete this;
    fn(ok);
  }

 private:
  std::move_only_function<void(bool)> fn_;
};
}  // namespace detail

// A tag that calls `fn(ok)` once the operation completes.
inline void* completion_tag(std::move_only_function<void(bool)> fn) {
  CompletionTag* tag = new detail::FunctionTag(std::move(fn));
  tsan_release(tag);  // the completion-queue thread takes it from libgrpc
  return tag;
}

// Awaits one completion-queue operation: `start(tag)` begins it; the result
// is the operation's ok flag.
template <class Start, class Token = const asio::use_awaitable_t<>&>
auto async_completion(Start start, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(bool)>(
      [](auto handler, Start start) {
        void* tag = completion_tag(detail::resumer<bool>(std::move(handler)));
        std::lock_guard started(static_cast<CompletionTag*>(tag)->starting);
        start(tag);
      },
      token, std::move(start));
}

// Waits until the channel's state differs from `last`; false at `deadline`.
asio::awaitable<bool> channel_state_change(grpc::Channel& channel, grpc_connectivity_state last,
                                           std::chrono::system_clock::time_point deadline);

// How long to wait for that reason: a channel in TRANSIENT_FAILURE answers
// at once; one that has begun its next attempt only when that one ends.
inline constexpr std::chrono::milliseconds kFailureReasonWait{250};

// gRPC's reason for the failed connection of `channel`, as a call that does
// not wait for a connection learns it (at once while the channel is in
// TRANSIENT_FAILURE): the last connection error, without its status code,
// e.g. "ipv4:127.0.0.1:5000: Failed to connect to remote host: Connection
// refused". Nothing when the channel tells none by `deadline`.
asio::awaitable<std::optional<std::string>> channel_failure_reason(std::shared_ptr<grpc::Channel> channel,
                                                                   std::chrono::system_clock::time_point deadline);
// The same out of such a call's status; nothing for a status that is not
// UNAVAILABLE.
std::optional<std::string> connection_failure_reason(const grpc::Status& status);

// ---- calls ----

// One call of any kind (unary, client, server or bidirectional stream) over
// raw message bytes, with a bounded queue of requests waiting to be written.
// Dropping it cancels a call that has not finished. The awaitable operations
// take asio's per-operation cancellation (the losing side of `||`): a send
// waiting for room gives up with false, a cancelled read or finish ends the
// whole call. As with the async channel, a task that cancels needs a strand.
class VoiceCall {
 public:
  struct Core;

  // Waits until the channel can take a call (failure: UNKNOWN "Service was not
  // ready: ..." with gRPC's reason for the failed connection when it tells
  // one; DEADLINE_EXCEEDED past the call's deadline), then starts it.
  static asio::awaitable<std::expected<VoiceCall, grpc::Status>> start(VoiceServiceClient client, std::string method,
                                                                       CallOptions options);

  VoiceCall(VoiceCall&&) noexcept = default;
  VoiceCall& operator=(VoiceCall&&) noexcept;
  ~VoiceCall();

  // Queues one request; waits while the queue is full. False once requests
  // can no longer be written (the call ended, failed or was cancelled).
  // `what` names the request while it is being written (pending_write); the
  // time a `marked` one has been written is kept (marked_written_at).
  asio::awaitable<bool> send(std::string request, const char* what = nullptr, bool marked = false);
  // No more requests: the stream is half-closed after the queued ones.
  void close_send();
  // The next response, or nullopt at the end of the responses (then `finish`
  // tells why). One read at a time.
  asio::awaitable<std::optional<std::string>> read();
  // The call's status, once the queued requests are written and no read is
  // pending. Call it once.
  asio::awaitable<grpc::Status> finish();
  // Ends the call at once; pending operations complete with failures.
  void cancel();

  // Requests queued and not yet handed to gRPC.
  std::size_t queued() const;

  // The request gRPC is writing now (its `what`, null for the half-close)
  // and since when: each write begins as the one before it ends, so a write
  // that has lasted long is a stream that has stopped taking data.
  struct PendingWrite {
    std::chrono::steady_clock::time_point since;
    const char* what = nullptr;
  };
  std::optional<PendingWrite> pending_write() const;
  // When the last marked request was written, if one was.
  std::optional<std::chrono::steady_clock::time_point> marked_written_at() const;

 private:
  explicit VoiceCall(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// A unary call: one request, exactly one response. Errors: the call's status;
// INTERNAL "Missing response message." when the call ends well without a
// response.
asio::awaitable<std::expected<std::string, grpc::Status>> voice_unary_bytes(VoiceServiceClient client,
                                                                             std::string method, std::string request,
                                                                             CallOptions options);

// The same with the encoded request and a typed response; a response that
// does not decode gives INTERNAL with the decode error's text.
template <class Response>
asio::awaitable<std::expected<Response, grpc::Status>> voice_unary(VoiceServiceClient client, std::string method,
                                                                   std::string request, CallOptions options) {
  auto bytes = co_await voice_unary_bytes(std::move(client), std::move(method), std::move(request), std::move(options));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto response = decode<Response>(*bytes);
  if (!response) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, response.error().message()));
  co_return std::move(*response);
}

// Reads and decodes the next response of a stream; a decode failure cancels
// the call and gives INTERNAL with the decode error's text; nullopt at the end.
template <class Response>
asio::awaitable<std::expected<std::optional<Response>, grpc::Status>> read_message(VoiceCall& call) {
  auto bytes = co_await call.read();
  if (!bytes) co_return std::optional<Response>();
  auto response = decode<Response>(*bytes);
  if (!response) {
    call.cancel();
    co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, response.error().message()));
  }
  co_return std::optional<Response>(std::move(*response));
}

// The Ping call (no metadata of its own; the options say which).
asio::awaitable<std::expected<pb::PingResponse, grpc::Status>> voice_ping(VoiceServiceClient client,
                                                                          pb::PingRequest request,
                                                                          CallOptions options = {});

}  // namespace tarvex::voice
