#include "tarvex_voice/grpc.hpp"

#include <grpc/support/log.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "logging.hpp"
#include "thread.hpp"

namespace tarvex::voice {
namespace {

constexpr std::string_view kGrpcTarget = "tarvex_recorder::tarvex_voice::grpc";

void grpc_log(gpr_log_func_args* args) {
  TLOG_DEBUG(kGrpcTarget, args->message ? args->message : "",
             {{"file", args->file ? args->file : ""}, {"line", args->line}});
}

grpc::ByteBuffer to_buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string_view state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

std::chrono::system_clock::time_point deadline_of(const CallOptions& options) {
  if (!options.timeout) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::now() + *options.timeout;
}

// Until the channel is READY: it is asked to connect when idle; a failed
// connection (or a shut-down channel) ends the wait at once.
asio::awaitable<grpc::Status> wait_until_ready(std::shared_ptr<grpc::Channel> channel,
                                               std::chrono::system_clock::time_point deadline) {
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      std::string message = "Service was not ready: transport error: channel is " + std::string(state_name(state));
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE)
        if (auto reason = co_await channel_failure_reason(
                channel, std::min(deadline, std::chrono::system_clock::now() + kFailureReasonWait)))
          message += ": " + *reason;
      co_return grpc::Status(grpc::StatusCode::UNKNOWN, std::move(message));
    }
    if (!co_await channel_state_change(*channel, state, deadline))
      co_return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    state = channel->GetState(true);
  }
  co_return grpc::Status::OK;
}

}  // namespace

void install_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&grpc_log);
    install_protobuf_logging();
  });
}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

std::string status_text(const grpc::Status& status) {
  std::string out(status_code_name(status.error_code()));
  if (!status.error_message().empty()) out += ": " + status.error_message();
  return out;
}

VoiceServiceClient::VoiceServiceClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(std::make_shared<grpc::GenericStub>(channel_)) {}

grpc::CompletionQueue& completion_queue() {
  static grpc::CompletionQueue* queue = [] {
    install_library_logging();
    auto* q = new grpc::CompletionQueue();  // never destroyed: calls may be pending at exit
    auto thread = spawn_thread("voice-grpc-cq", [q] {
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        auto* completed = static_cast<CompletionTag*>(tag);
        tsan_acquire(completed);
        { std::lock_guard started(completed->starting); }
        completed->complete(ok);
      }
    });
    if (!thread) abort_thread("Failed to spawn gRPC completion queue thread: " + thread.error());
    thread->detach();
    return q;
  }();
  return *queue;
}

asio::awaitable<bool> channel_state_change(grpc::Channel& channel, grpc_connectivity_state last,
                                           std::chrono::system_clock::time_point deadline) {
  return async_completion(
      [&channel, last, deadline](void* tag) { channel.NotifyOnStateChange(last, deadline, &completion_queue(), tag); });
}

std::optional<std::string> connection_failure_reason(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return std::nullopt;
  // "failed to connect to all addresses; last error: UNKNOWN: ipv4:...: why"
  const std::string message = status.error_message();  // a copy
  std::string_view text = message;
  constexpr std::string_view kLast = "last error: ";
  if (auto at = text.find(kLast); at != std::string_view::npos) text.remove_prefix(at + kLast.size());
  for (int code = 0; code <= grpc::StatusCode::UNAUTHENTICATED; ++code) {
    const std::string prefix = std::string(status_code_name(static_cast<grpc::StatusCode>(code))) + ": ";
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

asio::awaitable<std::optional<std::string>> channel_failure_reason(std::shared_ptr<grpc::Channel> channel,
                                                                   std::chrono::system_clock::time_point deadline) {
  // Were the channel to connect meanwhile, this would reach the service as
  // an empty Ping, which asks nothing of it.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(deadline);
  grpc::ByteBuffer request, response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, std::string(kPingMethod), request, &completion_queue());
  call->StartCall();
  co_await async_completion([&](void* tag) { call->Finish(&response, &status, tag); });
  co_return connection_failure_reason(status);
}

// ---- VoiceCall ----

struct VoiceCall::Core : std::enable_shared_from_this<VoiceCall::Core> {
  struct Request {
    grpc::ByteBuffer bytes;
    const char* what = nullptr;
    bool marked = false;
  };
  struct Waiter {
    std::uint64_t id;
    Request request;
    std::move_only_function<void(bool)> resume;
  };

  explicit Core(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;

  mutable std::mutex mu;
  const std::size_t capacity;
  std::deque<Request> queue;
  std::deque<Waiter> waiters;  // sends waiting for room, in order
  std::uint64_t last_waiter = 0;
  bool writing = false;        // a Write or WritesDone is with gRPC
  std::chrono::steady_clock::time_point writing_since;
  const char* writing_what = nullptr;
  bool writing_marked = false;
  std::optional<std::chrono::steady_clock::time_point> marked_written_at;
  bool close_requested = false;
  bool writes_done = false;
  bool writes_failed = false;
  bool reading = false;
  bool reads_ended = false;
  grpc::ByteBuffer read_buffer;
  std::move_only_function<void(std::optional<std::string>)> read_resume;
  bool finish_requested = false;
  bool finish_started = false;
  grpc::Status status;
  std::move_only_function<void(grpc::Status)> finish_resume;

  void* tag(void (Core::*member)(bool)) {
    return completion_tag([self = shared_from_this(), member](bool ok) { ((*self).*member)(ok); });
  }

  // Hands the next queued request (or the half-close) to gRPC: one write at
  // a time, and the freed place goes to the longest-waiting send.
  void pump_locked() {
    if (writing || writes_failed) return;
    if (!queue.empty()) {
      Request next = std::move(queue.front());
      queue.pop_front();
      if (!waiters.empty()) {
        queue.push_back(std::move(waiters.front().request));
        waiters.front().resume(true);
        waiters.pop_front();
      }
      begin_write(next.what, next.marked);
      stream->Write(next.bytes, tag(&Core::on_write));
      return;
    }
    if (close_requested && !writes_done) {
      writes_done = true;
      begin_write(nullptr, false);
      stream->WritesDone(tag(&Core::on_write));
    }
  }

  void begin_write(const char* what, bool marked) {
    writing = true;
    writing_since = std::chrono::steady_clock::now();
    writing_what = what;
    writing_marked = marked;
  }

  void finish_if_idle_locked() {
    if (!finish_requested || finish_started || writing || reading) return;
    if (!queue.empty() && !writes_failed) return;
    finish_started = true;
    stream->Finish(&status, tag(&Core::on_finish));
  }

  void on_write(bool ok) {
    std::lock_guard lk(mu);
    writing = false;
    if (ok && writing_marked) marked_written_at = std::chrono::steady_clock::now();
    if (!ok) {
      writes_failed = true;
      queue.clear();
      for (auto& w : waiters) w.resume(false);
      waiters.clear();
    } else {
      pump_locked();
    }
    finish_if_idle_locked();
  }

  void on_read(bool ok) {
    std::lock_guard lk(mu);
    reading = false;
    std::optional<std::string> value;
    if (ok) value = to_bytes(read_buffer);
    else reads_ended = true;
    read_buffer.Clear();
    auto resume = std::move(read_resume);
    read_resume = nullptr;
    resume(std::move(value));
    finish_if_idle_locked();
  }

  void on_finish(bool) {
    std::lock_guard lk(mu);
    if (finish_resume) {
      auto resume = std::move(finish_resume);
      finish_resume = nullptr;
      resume(status);
    }
  }

  // The handle is gone: end the call and let the pending operations drain.
  void abandon() {
    std::lock_guard lk(mu);
    if (finish_started) return;
    context.TryCancel();
    finish_requested = true;
    finish_if_idle_locked();
  }
};

asio::awaitable<std::expected<VoiceCall, grpc::Status>> VoiceCall::start(VoiceServiceClient client,
                                                                         std::string method, CallOptions options) {
  const auto deadline = deadline_of(options);
  if (auto ready = co_await wait_until_ready(client.channel(), deadline); !ready.ok())
    co_return std::unexpected(std::move(ready));
  auto core = std::make_shared<Core>(options.queue_capacity);
  if (options.token) core->context.AddMetadata("token", *options.token);
  if (options.timeout) core->context.set_deadline(deadline);
  core->stream = client.stub().PrepareCall(&core->context, method, &completion_queue());
  auto starting = async_completion([stream = core->stream.get()](void* tag) { stream->StartCall(tag); });
  const bool started = co_await std::move(starting);
  VoiceCall call(core);
  if (!started) {
    {
      std::lock_guard lk(core->mu);
      core->writes_failed = true;
      core->reads_ended = true;
    }
    co_return std::unexpected(co_await call.finish());
  }
  co_return std::move(call);
}

VoiceCall& VoiceCall::operator=(VoiceCall&& other) noexcept {
  if (this != &other) {
    if (core_) core_->abandon();
    core_ = std::move(other.core_);
  }
  return *this;
}

VoiceCall::~VoiceCall() {
  if (core_) core_->abandon();
}

namespace {
// A cancelled read or finish ends the call: gRPC cannot take back either.
template <class Slot>
void cancel_call_on(Slot slot, const std::shared_ptr<VoiceCall::Core>& core) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<VoiceCall::Core>(core)](asio::cancellation_type) {
    if (auto c = weak.lock()) c->context.TryCancel();
  });
}
}  // namespace

// These hand the asio initiation back without a coroutine frame of their
// own: g++ 12 destroys a frame's locals twice when a lambda that captures one
// is awaited in a co_return.
asio::awaitable<bool> VoiceCall::send(std::string request, const char* what, bool marked) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [core = core_, what, marked](auto handler, std::string bytes) {
        Core::Request request{to_buffer(std::move(bytes)), what, marked};
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto resume = detail::resumer<bool>(std::move(handler));
        std::lock_guard lk(core->mu);
        if (core->writes_failed || core->close_requested || core->finish_requested) {
          resume(false);
          return;
        }
        if (core->queue.size() < core->capacity) {
          core->queue.push_back(std::move(request));
          core->pump_locked();
          resume(true);
          return;
        }
        const std::uint64_t id = ++core->last_waiter;
        if (slot.is_connected())
          slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
            auto c = weak.lock();
            if (!c) return;
            std::lock_guard lk(c->mu);
            auto it = std::find_if(c->waiters.begin(), c->waiters.end(), [id](const Core::Waiter& w) { return w.id == id; });
            if (it == c->waiters.end()) return;
            it->resume(false);
            c->waiters.erase(it);
          });
        core->waiters.push_back({id, std::move(request), std::move(resume)});
      },
      asio::use_awaitable, std::move(request));
}

void VoiceCall::close_send() {
  std::lock_guard lk(core_->mu);
  core_->close_requested = true;
  core_->pump_locked();
}

asio::awaitable<std::optional<std::string>> VoiceCall::read() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [core = core_](auto handler) {
        cancel_call_on(asio::get_associated_cancellation_slot(handler), core);
        auto resume = detail::resumer<std::optional<std::string>>(std::move(handler));
        std::lock_guard lk(core->mu);
        if (core->reads_ended || core->reading) {
          resume(std::nullopt);
          return;
        }
        core->reading = true;
        core->read_resume = std::move(resume);
        core->stream->Read(&core->read_buffer, core->tag(&Core::on_read));
      },
      asio::use_awaitable);
}

asio::awaitable<grpc::Status> VoiceCall::finish() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      [core = core_](auto handler) {
        cancel_call_on(asio::get_associated_cancellation_slot(handler), core);
        auto resume = detail::resumer<grpc::Status>(std::move(handler));
        std::lock_guard lk(core->mu);
        if (core->finish_started || core->finish_resume) {
          resume(grpc::Status(grpc::StatusCode::INTERNAL, "finish called twice"));
          return;
        }
        core->finish_requested = true;
        core->finish_resume = std::move(resume);
        core->finish_if_idle_locked();
      },
      asio::use_awaitable);
}

void VoiceCall::cancel() { core_->context.TryCancel(); }

std::size_t VoiceCall::queued() const {
  std::lock_guard lk(core_->mu);
  return core_->queue.size() + core_->waiters.size();
}

std::optional<VoiceCall::PendingWrite> VoiceCall::pending_write() const {
  std::lock_guard lk(core_->mu);
  if (!core_->writing) return std::nullopt;
  return PendingWrite{core_->writing_since, core_->writing_what};
}

std::optional<std::chrono::steady_clock::time_point> VoiceCall::marked_written_at() const {
  std::lock_guard lk(core_->mu);
  return core_->marked_written_at;
}

asio::awaitable<std::expected<std::string, grpc::Status>> voice_unary_bytes(VoiceServiceClient client,
                                                                             std::string method, std::string request,
                                                                             CallOptions options) {
  auto call = co_await VoiceCall::start(std::move(client), std::move(method), std::move(options));
  if (!call) co_return std::unexpected(std::move(call.error()));
  (void)co_await call->send(std::move(request));
  call->close_send();
  auto response = co_await call->read();
  grpc::Status status = co_await call->finish();
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!response) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  co_return std::move(*response);
}

asio::awaitable<std::expected<pb::PingResponse, grpc::Status>> voice_ping(VoiceServiceClient client,
                                                                          pb::PingRequest request,
                                                                          CallOptions options) {
  return voice_unary<pb::PingResponse>(std::move(client), std::string(kPingMethod), encode_message(request),
                                      std::move(options));
}

}  // namespace tarvex::voice
