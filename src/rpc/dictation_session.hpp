#pragma once
// The dictation session a Start with dictation_config runs: the microphone (or
// a WAV file) cut into 64 ms frames of 16 kHz mono audio, each frame sent to
// the dictation streaming worker, to the audio_output file and to the host as
// a `mic_chunk` event. The entry point, dictation_session_run, is declared
// with the other session bodies in rpc/sessions.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "dictation/grpc_worker/worker.hpp"
#include "dnn/ns/gtcrn.hpp"
#include "dnn/vad/silero.hpp"
#include "record/recorder.hpp"
#include "result.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/session_command.hpp"
#include "rpc/state.hpp"
#include "spectrum.hpp"
#include "sync/resampler.hpp"
#include "sync/snr.hpp"

namespace tarvex {

inline constexpr std::size_t DICTATION_FRAME_SAMPLES = 1024;
inline constexpr std::size_t DICTATION_RESAMPLER_BLOCK = 1024;
inline constexpr std::uint64_t DICTATION_FRAME_DURATION_NS = 64'000'000;
inline constexpr std::uint32_t DICTATION_SAMPLE_RATE = 16000;
inline constexpr float NOISE_SUPPRESSION_SNR_DB = 20.0f;
inline constexpr std::size_t WAV_FEED_CHUNK_SAMPLES = 4096;
inline constexpr int MIC_RECORDER_MAX_RETRIES = 10;

// Blocks of 16 kHz mono 16-bit samples for the audio_output writer thread.
using DictationWriterSender = Sender<std::vector<std::int16_t>>;

struct DictationSession {
  std::string session_id;
  std::optional<Sender<DictationWorkerMessage>> worker_sender;  // none until the worker runs
  BlockResampler resampler;                                     // input_sample_rate to 16 kHz
  std::uint32_t input_sample_rate = 48000;
  std::vector<float> input_buffer;      // source samples not yet resampled
  std::vector<float> resampled_buffer;  // 16 kHz samples not yet cut into frames
  SileroVad vad;
  SnrEstimator snr;
  GtcrnDenoiser denoiser;
  SpectrumAnalyzer spectrum;
  bool noise_suppression = false;
  RecorderState recorder_state = RecorderState::recording();
  bool paused = false;  // only the session thread reads and writes it
  std::uint64_t start_ns = 0;
  std::uint64_t next_sequence_id = 0;
  std::uint64_t duration_ns = 0;
};

// The record of a session made at `start_ns`, with a resampler for a 48 kHz
// source; fails when a processor cannot be built.
Result<DictationSession> dictation_session_new(const Start& start, std::uint64_t start_ns);

// What the session thread hands to the run.
struct DictationSessionContext {
  Start start;
  EventSender events;
  SharedState state;
  Receiver<SessionCommand> commands;
};

// Where microphone recorders come from: one call per build attempt.
using MicrophoneRecorderFactory = std::function<Result<std::unique_ptr<AudioRecorder>>()>;
// The default input device (microphone_recorder_new).
Result<std::unique_ptr<AudioRecorder>> default_microphone_recorder();

// The whole session, as dictation_session_run runs it, on recorders from
// `new_recorder`.
Result<> dictation_session_run_with(DictationSessionContext& context, const MicrophoneRecorderFactory& new_recorder);

// The record's state in the registry, which publishes it.
void publish_dictation_state(const DictationSession& session, SharedState& state);

// One source chunk: buffered, resampled and cut into frames; every frame goes
// to the writer (when given), the worker and the host. Dropped while paused.
void process_dictation_chunk(DictationSession& session, DictationSessionContext& context, AudioChunk chunk,
                             std::optional<DictationWriterSender>& writer);

// Builds the session's resampler for a new source rate (16 kHz / rate, 1024
// source samples per call); the buffered samples stay. Error:
// "Failed to create resampler: <reason>".
Result<void> rebuild_dictation_resampler(DictationSession& session, std::uint32_t sample_rate);

}  // namespace tarvex
