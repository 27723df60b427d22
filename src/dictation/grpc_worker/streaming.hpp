#pragma once
// One dictation stream: one StreamDictation call on a connected client, from
// its DictationStart to its outcome, on the state the worker keeps across
// streams (the transcript view, the audio the service has not acknowledged,
// the end of the dictation and the wait for its result).
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dictation/grpc_worker/worker.hpp"
#include "meeting/grpc_worker/events.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/stream_loop.hpp"

namespace tarvex {

inline constexpr const char* kDictationResultTimeout = "Timed out waiting for DictationResult after end_of_stream";
inline constexpr const char* kDictationInitTimeout = "Timed out waiting for DictationInit after the end of the audio";

// A copy of one Audio frame, kept until the service acknowledges it.
struct BufferedAudioChunk {
  std::vector<std::uint8_t> pcm;
  std::uint64_t sequence_id = 0;
  bool operator==(const BufferedAudioChunk&) const = default;
};

// What outlives each stream of one worker. The view's `initialized` (an init
// state came on some stream) and `acked_sequence_id` (the service's last
// sequence_id, -1: none yet) are the worker's too.
struct DictationStreamState {
  TranscriptView view = [] {
    TranscriptView v;
    v.sequence_id = -1;
    return v;
  }();
  std::deque<BufferedAudioChunk> resend_buffer;  // oldest first
  std::optional<std::uint64_t> newest_sent;      // the newest frame a stream has had
  std::optional<std::string> result_text;        // of the current stream's DictationResult
  // Set when EndOfStream reaches the worker, whatever is still queued ahead
  // of it, and renewed when end_of_stream is first written; kept across
  // streams, so that whatever follows the end of the audio (no init, a Ping
  // never answered, streams that keep breaking or stop taking data) the wait
  // for the result ends end_of_stream_timeout after the end reached the
  // worker or, when it was written before that ran out, after it was written.
  std::optional<voice::StreamClock::time_point> result_deadline;
  bool end_requested = false;          // EndOfStream has come
  bool end_of_stream_sent = false;     // queued on the current stream
  bool end_of_stream_written = false;  // written on some stream
  bool resend_pending = false;         // the buffer waits for the current stream's init
};

struct DictationStreamOutcome {
  enum class Kind { Finished, Fatal, Disconnected };
  Kind kind = Kind::Finished;
  std::optional<std::string> text;  // Finished: the result text; otherwise why
};

// The worker's input: the session's messages, the current stream's responses
// and the stream's wake-ups, one at a time.
using DictationInput = voice::StreamLoop<DictationWorkerMessage, voice::pb::DictationResponse>;

// A session message as it reaches the worker (DictationInput's arrival): the
// end starts the wait for the result at once; frames go into the resend
// buffer, those after the end nowhere.
voice::Arrival dictation_arrival(DictationStreamState& state, const DictationStreamConfig& config,
                                 DictationWorkerMessage& message);

// The text of the result deadline passed between streams.
const char* dictation_timeout_between_streams(const DictationStreamState& state);

// One stream on `client`; sends the "recording" and "waiting" events itself.
asio::awaitable<DictationStreamOutcome> run_dictation_stream(VoiceServiceClient client,
                                                             const DictationWorkerSettings& settings,
                                                             const DictationStreamConfig& config, DictationInput& input,
                                                             DictationStreamState& state, EventSender& events);

// The view's snapshot and delta rules on the state, each followed by a trim.
void apply_dictation_init_state(DictationStreamState& state, const voice::pb::StreamState& init);
void apply_dictation_delta(DictationStreamState& state, const voice::pb::StreamDelta& delta);

// Appends a frame, first dropping the oldest when `max` or more are kept (a
// buffer of 0 keeps the newest frame; frames no stream has had yet go only
// beyond voice::kUnsentAudioLimit).
void buffer_dictation_chunk(DictationStreamState& state, std::uint64_t max, BufferedAudioChunk chunk);

// Drops the frames the acknowledgement covers; none before one came.
void trim_dictation_resend_buffer(DictationStreamState& state);

}  // namespace tarvex
