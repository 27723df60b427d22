#pragma once
// The waiting side of a streaming worker (meeting or dictation): one mailbox
// into which the session's messages, the responses of the current stream and
// the worker's own wake-ups all arrive in order, so that the worker's loop
// takes one at a time and never races two receives (a cancelled receive can
// lose the value that completed it at the same moment). Only the sends into a
// call and the backoff race a deadline, which is what a strand is for: the
// worker runs on one (src/worker.hpp), and so does everything here.
//
// A worker may take the session's messages as they arrive (its `arrival`
// hook): audio goes straight into its bounded resend buffer, so that a stream
// that does not take data holds at most that much, and the loop is told with
// one Buffered in place of any number of them.
//
//   StreamLoop<Message, Response> loop(executor, std::move(input), arrival);
//   loop.read(call);                       // a new stream: older responses are dropped
//   loop.wake_at(next_tick);               // one Tick then
//   auto event = co_await loop.next();     // Input, Buffered, Received or Tick
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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

// How long a stream may go without an answered heartbeat, or without
// writing any of its requests: the keep-alive interval plus its timeout.
std::chrono::milliseconds heartbeat_limit(std::chrono::milliseconds keepalive_interval,
                                          std::chrono::milliseconds keepalive_timeout);

// The outcome text of a stream whose write `pending` has made no progress
// for `limit`: "<what>request stream stalled: nothing written for <n> ms".
std::string stalled_text(const VoiceCall::PendingWrite& pending, std::chrono::milliseconds limit);

// When the write under way counts as stalled; none while nothing is written.
std::optional<StreamClock::time_point> stall_point(const VoiceCall& call, std::chrono::milliseconds limit);

// The result deadline's texts where no end_of_stream was written before it
// passed: the request never left, or no stream was up to take it.
inline constexpr const char* kTimedOutSendingEnd = "Timed out sending end_of_stream after the end of the audio";
inline constexpr const char* kTimedOutConnecting =
    "Timed out connecting to Tarvex Voice gRPC after the end of the audio";

// Timed out (the deadline passed) or Stalled (the write under way made no
// progress within the limit) while waiting for room.
enum class SendResult { Sent, Refused, TimedOut, Stalled };

// Audio the resend buffer keeps before any stream has had it, when that is
// more than the buffer's setting: as much as one stream's request queue, so
// that a small setting loses nothing while the worker connects, pings or
// waits for room; beyond it the oldest goes, so a stream that takes no data
// holds no more than this.
inline constexpr std::size_t kUnsentAudioLimit = kRequestQueueCapacity;

// Makes room in a resend buffer (oldest first, each entry with its
// `sequence_id`) for one more entry: the oldest goes once `capacity` entries
// (at least one) are kept, unless no stream has had it yet (`newest_sent`:
// the newest entry any stream has had) and the buffer holds fewer than
// kUnsentAudioLimit.
template <class Buffer>
void make_room_in_resend_buffer(Buffer& buffer, std::uint64_t capacity, std::optional<std::uint64_t> newest_sent) {
  if (buffer.empty() || buffer.size() < capacity) return;
  const bool oldest_sent = newest_sent && buffer.front().sequence_id <= *newest_sent;
  if (oldest_sent || buffer.size() >= std::max<std::uint64_t>(capacity, kUnsentAudioLimit)) buffer.pop_front();
}

// Records that a stream has had the entry `sent`: from then on the buffer
// keeps no more than `capacity` entries (at least one) that a stream has had,
// the oldest going first. The unsent entries kept beyond `capacity` would
// otherwise stay there once sent, up to kUnsentAudioLimit of them.
template <class Buffer>
void note_sent_from_resend_buffer(Buffer& buffer, std::uint64_t capacity, std::optional<std::uint64_t>& newest_sent,
                                  std::uint64_t sent) {
  if (!newest_sent || *newest_sent < sent) newest_sent = sent;
  const std::uint64_t keep = std::max<std::uint64_t>(capacity, 1);
  while (buffer.size() > keep && buffer.front().sequence_id <= *newest_sent) buffer.pop_front();
}

// What a worker's arrival hook did with a session message: left it for the
// loop, kept it in its buffer, or dropped it.
enum class Arrival { Pass, Buffered, Dropped };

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
  // The arrival hook has buffered messages since the last Buffered.
  struct Buffered {};
  using Event = std::variant<Input, Received, Tick, Buffered>;
  using ArrivalHook = std::function<Arrival(Message&)>;

  // Starts moving `input` into the mailbox for as long as the session sends,
  // each message first through `arrival` (when given), which runs on this
  // loop's executor between the loop's own steps. The forwarding owns what it
  // uses and may outlive this loop, which then drops what still comes and
  // never calls `arrival` again.
  StreamLoop(const asio::any_io_executor& executor, AsyncReceiver<Message> input, ArrivalHook arrival = {})
      : executor_(executor), ticker_(executor), limit_(executor), shared_(std::make_shared<Shared>()) {
    auto [tx, rx] = async_channel<Mail>();
    mailbox_tx_ = std::move(tx);
    mailbox_rx_ = std::move(rx);
    shared_->arrival = std::move(arrival);
    asio::co_spawn(executor_, forward(std::move(input), mailbox_tx_, shared_), asio::detached);
  }
  ~StreamLoop() { shared_->arrival = nullptr; }
  StreamLoop(const StreamLoop&) = delete;
  StreamLoop& operator=(const StreamLoop&) = delete;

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
      if (std::holds_alternative<MailBuffered>(*mail)) {
        shared_->buffered_pending = false;
        co_return Event(Buffered{});
      }
      if (auto* response = std::get_if<MailResponse>(&*mail)) {
        if (response->stream != streams_) continue;
        co_return Event(Received{std::move(response->item)});
      }
      if (std::get<MailTick>(*mail).arming != armings_) continue;
      armed_at_.reset();
      co_return Event(Tick{});
    }
  }

  // Queues one request on `call` (`what` and `marked` as VoiceCall::send
  // takes them); waits for room, but never past the deadline (read anew
  // whenever a message the arrival leaves for the loop comes in), nor past
  // `stall_limit` without a write finishing.
  using Deadline = std::function<std::optional<StreamClock::time_point>()>;
  asio::awaitable<SendResult> send(VoiceCall& call, std::string bytes, Deadline deadline,
                                   std::chrono::milliseconds stall_limit, const char* what, bool marked = false) {
    using namespace asio::experimental::awaitable_operators;
    // Nothing being written: the queue is empty and the send takes its place at once.
    auto stalls_at = stall_point(call, stall_limit);
    if (!stalls_at) {
      const bool ok = co_await call.send(std::move(bytes), what, marked);
      co_return ok ? SendResult::Sent : SendResult::Refused;
    }
    auto raced =
        co_await (call.send(std::move(bytes), what, marked) || wait_limit(std::move(deadline), *stalls_at));
    if (raced.index() == 1) co_return std::get<1>(raced);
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
  struct MailBuffered {};
  using Mail = std::variant<MailInput, MailResponse, MailTick, MailBuffered>;

  // What the forwarding shares with the loop, on the loop's executor.
  struct Shared {
    ArrivalHook arrival;            // emptied when the loop goes
    bool buffered_pending = false;  // a MailBuffered waits in the mailbox
    // The timer of a send waiting for room, woken to read its deadline anew.
    asio::steady_timer* waiting = nullptr;
  };

  // Room frees as each write ends, and the longest waiting send takes it:
  // while a send waits, the write under way is the only one, and
  // `stalls_at` stays.
  asio::awaitable<SendResult> wait_limit(Deadline deadline, StreamClock::time_point stalls_at) {
    struct Waiting {
      Shared& shared;
      explicit Waiting(Shared& s, asio::steady_timer& timer) : shared(s) { shared.waiting = &timer; }
      ~Waiting() { shared.waiting = nullptr; }
    } waiting(*shared_, limit_);
    for (;;) {
      const auto due = deadline ? deadline() : std::nullopt;
      const bool stalls = !due || stalls_at < *due;
      const auto until = stalls ? stalls_at : *due;
      if (StreamClock::now() >= until) co_return stalls ? SendResult::Stalled : SendResult::TimedOut;
      limit_.expires_at(until);
      // Ended early by the forwarding (the deadline may have changed), or by
      // the send's end.
      std::error_code ec;
      co_await limit_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return SendResult::Sent;
    }
  }

  static asio::awaitable<void> forward(AsyncReceiver<Message> input, AsyncSender<Mail> mailbox,
                                       std::shared_ptr<Shared> shared) {
    for (;;) {
      auto message = co_await input.async_recv(asio::use_awaitable);
      if (message && shared->arrival) {
        const Arrival arrival = shared->arrival(*message);
        if (arrival == Arrival::Dropped) continue;
        if (arrival == Arrival::Buffered) {
          if (shared->buffered_pending) continue;
          shared->buffered_pending = true;
          if (!mailbox.send(MailBuffered{})) co_return;
          continue;
        }
        // The end of the audio sets the deadline as it arrives.
        if (shared->waiting) shared->waiting->cancel();
      }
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
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvex::voice
