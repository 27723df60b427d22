#pragma once
// The live meeting stream: one StreamMeeting call at a time, reconnected
// after every interruption, with the audio the service has not acknowledged
// kept for resending, transcripts reported as they change, and the meeting
// closed by end_of_stream and a bounded wait for its result.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "async_channel.hpp"
#include "meeting/grpc_worker/config_accumulator.hpp"
#include "meeting/grpc_worker/events.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "tarvex_voice/stream_loop.hpp"

namespace tarvex {

// What outlives each stream of one worker.
struct MeetingStreamState {
  TranscriptView view;
  // Unacknowledged audio, oldest first.
  std::deque<MeetingWorkerAudio> resend_buffer;
  std::optional<std::uint64_t> newest_sent;  // the newest chunk a stream has had
  ConfigAccumulator accumulator;
  // Set when the session's EndOfStream reaches the worker, whatever is still
  // queued ahead of it, and renewed when end_of_stream is first written;
  // kept across streams, so that the wait for the result ends
  // end_of_transcript_timeout after the end reached the worker or, when it
  // was written before that ran out, after it was written.
  std::optional<std::chrono::steady_clock::time_point> result_deadline;
  bool end_of_stream_sent = false;     // queued on the current stream
  bool end_of_stream_written = false;  // written on some stream
  bool resend_pending = false;         // the buffer waits for the current stream's init
  bool end_requested = false;          // the session's EndOfStream has come
};

// The bookkeeping of one session message as it arrives: nothing once the end
// was requested; configuration to the accumulator; audio the service has not
// acknowledged into the buffer, the oldest dropped when it is full (a buffer
// of 0 keeps the newest chunk; audio no stream has had yet goes only beyond
// voice::kUnsentAudioLimit). True when it kept the audio.
bool record_worker_message(MeetingStreamState& state, std::uint64_t buffer_capacity,
                           const MeetingWorkerMessage& message);

// Drops the buffered audio the view's acknowledgement covers.
void trim_resend_buffer(MeetingStreamState& state);

// The live mode, from the first "connecting" to the last event.
asio::awaitable<void> run_live_meeting(MeetingWorkerSettings settings, MeetingStreamConfig config, EventSender events,
                                       AsyncReceiver<MeetingWorkerMessage> input);

}  // namespace tarvex
