#pragma once
// The waiting side of a streaming worker (meeting or dictation): one mailbox
// into which the session's messages, the responses of the current stream and
// the worker's own wake-ups all arrive in order, so that the worker's loop
// takes one at a time and never races two receives (a cancelled receive can
// lose the value that completed it at the same moment). Only the sends into a
// call and the backoff race a deadline, which is what a strand is for: the
// worker runs on one (src/worker.hpp), and so does everything here.
//
//   StreamLoop<Message, Response> loop(executor, std::move(input));
//   loop.read(call);                       // a new stream: older responses are dropped
//   loop.wake_at(next_tick);               // one Tick then
//   auto event = co_await loop.next();     // Input, Received or Tick
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async_channel.hpp"
#include "tarvex_voice/grpc.hpp"

namespace tarvex::voice {

using StreamClock = std::chrono::steady_clock;

// Statuses no reconnection can mend: the service refuses this client or this
// call for good, and a cached client always "connects" again.
bool is_final_status(grpc::StatusCode code);

// `from + d`, or nullopt when the clock cannot hold that instant.
template <class TimePoint, class Rep, class Period>
std::optional<TimePoint> time_after(TimePoint from, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d.count() <= 0) return from;
  if (d > std::chrono::duration_cast<D>(TimePoint::max() - from)) return std::nullopt;
  return from + std::chrono::duration_cast<typename TimePoint::duration>(d);
}

// `a + b`, the largest duration when that overflows.
std::chrono::milliseconds saturating_sum(std::chrono::milliseconds a, std::chrono::milliseconds b);

enum class SendResult { Sent, Refused, TimedOut };

// The heartbeat Ping of a stream: no metadata, `ping` "ping", on the stream's
// own client. It fails after `limit` (a stalled connection would hold it for
// ever; none when no deadline the clock can hold follows from it), and never
// lasts past `deadline`.
asio::awaitable<std::expected<pb::PingResponse, grpc::Status>> heartbeat_ping(
    VoiceServiceClient client, std::chrono::milliseconds limit, std::optional<StreamClock::time_point> deadline);

template <class Message, class Response>
class StreamLoop {
 public:
  // A session message; nullopt once every sender of the session is gone.
  struct Input {
    std::optional<Message> message;
  };
  // A response of the current stream, or the status its responses ended with
  // (OK: the service closed the stream).
  struct Received {
    std::variant<Response, grpc::Status> item;
  };
  // The time given to wake_at has come.
  struct Tick {};
  using Event = std::variant<Input, Received, Tick>;

  // Starts moving `input` into the mailbox for as long as the session sends:
  // the forwarding owns what it uses and may outlive this loop, which then
  // drops what still comes.
  StreamLoop(const asio::any_io_executor& executor, AsyncReceiver<Message> input)
      : executor_(executor), ticker_(executor), limit_(executor) {
    auto [tx, rx] = async_channel<Mail>();
    mailbox_tx_ = std::move(tx);
    mailbox_rx_ = std::move(rx);
    asio::co_spawn(executor_, forward(std::move(input), mailbox_tx_), asio::detached);
  }

  // Reads `call`'s responses from now on; what earlier calls still deliver is
  // dropped. The reading holds its share of the call: ending the call ends it.
  void read(std::shared_ptr<VoiceCall> call) {
    asio::co_spawn(executor_, read_all(std::move(call), ++streams_, mailbox_tx_), asio::detached);
  }

  // One Tick at `when` (none: never), in place of any earlier wake-up.
  void wake_at(std::optional<StreamClock::time_point> when) {
    const auto at = when.value_or(StreamClock::time_point::max());
    if (armed_at_ == at) return;
    armed_at_ = at;
    const std::uint64_t arming = ++armings_;
    ticker_.expires_at(at);
    ticker_.async_wait([mailbox = mailbox_tx_, arming](std::error_code ec) mutable {
      if (!ec) (void)mailbox.send(MailTick{arming});
    });
  }

  // The next event, in the order they came.
  asio::awaitable<Event> next() {
    for (;;) {
      // Never nullopt: this loop holds a sender of its own mailbox.
      auto mail = co_await mailbox_rx_.async_recv(asio::use_awaitable);
      if (auto* input = std::get_if<MailInput>(&*mail)) co_return Event(Input{std::move(input->message)});
      if (auto* response = std::get_if<MailResponse>(&*mail)) {
        if (response->stream != streams_) continue;
        co_return Event(Received{std::move(response->item)});
      }
      if (std::get<MailTick>(*mail).arming != armings_) continue;
      armed_at_.reset();
      co_return Event(Tick{});
    }
  }

  // Queues one request on `call`; waits for room, but never past `deadline`.
  asio::awaitable<SendResult> send(VoiceCall& call, std::string bytes,
                                   std::optional<StreamClock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) {
      const bool ok = co_await call.send(std::move(bytes));
      co_return ok ? SendResult::Sent : SendResult::Refused;
    }
    limit_.expires_at(*deadline);
    auto raced = co_await (call.send(std::move(bytes)) || limit_.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return SendResult::TimedOut;
    co_return std::get<0>(raced) ? SendResult::Sent : SendResult::Refused;
  }

  // Waits `d`, cut short by `deadline`.
  template <class Rep, class Period>
  asio::awaitable<void> pause(std::chrono::duration<Rep, Period> d, std::optional<StreamClock::time_point> deadline) {
    auto until = time_after(StreamClock::now(), d).value_or(StreamClock::time_point::max());
    if (deadline && *deadline < until) until = *deadline;
    limit_.expires_at(until);
    std::error_code ec;
    co_await limit_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  struct MailInput {
    std::optional<Message> message;
  };
  struct MailResponse {
    std::uint64_t stream;  // responses of an earlier stream are stale
    std::variant<Response, grpc::Status> item;
  };
  struct MailTick {
    std::uint64_t arming;  // a tick of an earlier arming is stale
  };
  using Mail = std::variant<MailInput, MailResponse, MailTick>;

  static asio::awaitable<void> forward(AsyncReceiver<Message> input, AsyncSender<Mail> mailbox) {
    for (;;) {
      auto message = co_await input.async_recv(asio::use_awaitable);
      const bool closed = !message;
      if (!mailbox.send(MailInput{std::move(message)})) co_return;
      if (closed) co_return;
    }
  }

  static asio::awaitable<void> read_all(std::shared_ptr<VoiceCall> call, std::uint64_t stream,
                                        AsyncSender<Mail> mailbox) {
    for (;;) {
      auto next = co_await read_message<Response>(*call);
      if (!next) {
        (void)mailbox.send(MailResponse{stream, std::move(next.error())});
        co_return;
      }
      if (!*next) {
        grpc::Status status = co_await call->finish();
        (void)mailbox.send(MailResponse{stream, std::move(status)});
        co_return;
      }
      if (!mailbox.send(MailResponse{stream, std::move(**next)})) co_return;
    }
  }

  asio::any_io_executor executor_;
  AsyncSender<Mail> mailbox_tx_;
  AsyncReceiver<Mail> mailbox_rx_;
  asio::steady_timer ticker_;
  asio::steady_timer limit_;  // the deadline of a send, or the end of a pause
  std::optional<StreamClock::time_point> armed_at_;
  std::uint64_t armings_ = 0;
  std::uint64_t streams_ = 0;
};

}  // namespace tarvex::voice
