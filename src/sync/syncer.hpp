#pragma once
// The audio track syncer: two capture sources (microphone and system audio)
// turned into aligned, measured and cleaned 128 ms steps at 16 kHz.
//
//   auto syncer = audio_track_syncer_new(std::move(mic), std::move(sys), num_bands, false);
//   while (auto chunk = syncer_next_chunk(*syncer)) { ... }
//
// The syncer runs entirely on the thread that owns it; it blocks only in the
// recorders' read_chunk.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dnn/aec/nkf.hpp"
#include "dnn/ns/gtcrn.hpp"
#include "dnn/vad/silero.hpp"
#include "record/recorder.hpp"
#include "result.hpp"
#include "spectrum.hpp"
#include "sync/echo.hpp"
#include "sync/resampler.hpp"
#include "sync/snr.hpp"

namespace tarvex {

inline constexpr std::uint32_t SYNC_SAMPLE_RATE = 16000;
inline constexpr std::size_t SYNC_BLOCK_FRAMES = 2048;  // 128 ms at 16 kHz
inline constexpr std::uint64_t SYNC_CHUNK_NS = 128'000'000;

// One 128 ms step. Every sample list holds 2048 samples at 16 kHz.
struct SyncedChunk {
  std::vector<float> mic_samples;      // echo-cancelled (when on), then noise-suppressed (when on)
  std::vector<float> sys_samples;      // noise-suppressed (when on)
  std::vector<float> mic_raw_samples;  // the converted microphone block before any model
  std::vector<float> sys_raw_samples;  // the converted system block before any model
  std::vector<float> mic_spectrum;     // band levels of mic_samples, 0 to 1
  std::vector<float> sys_spectrum;     // band levels of sys_samples
  std::uint64_t timestamp_ns = 0;      // start + chunk index x 128 ms
  float mic_amplitude = -100.0f;       // dBFS of mic_samples
  float sys_amplitude = -100.0f;       // dBFS of sys_samples
  float mic_vad = 0.0f;
  float sys_vad = 0.0f;
  bool echo_cancellation = false;
  bool mic_noise_suppression = false;
  bool sys_noise_suppression = false;
};

// Sample blocks read from a recorder and not consumed yet, oldest first. The
// front block may be partly consumed: its first `front_offset` samples are gone.
struct TrackQueue {
  std::deque<std::vector<float>> blocks;
  std::size_t front_offset = 0;

  bool empty() const { return blocks.empty(); }
  // Samples still queued.
  std::size_t size() const;
  void push_back(std::vector<float> block);
};

class AudioTrackSyncer;

Result<AudioTrackSyncer> audio_track_syncer_new(std::unique_ptr<AudioRecorder> mic_recorder,
                                                std::unique_ptr<AudioRecorder> sys_recorder,
                                                std::uint64_t num_bands, bool skip_alignment);

// One step; no chunk when a source has ended or the step failed (logged here).
std::optional<SyncedChunk> syncer_next_chunk(AudioTrackSyncer& syncer);

// Stops both recorders, the microphone first, and keeps them: what they
// captured before the stop still comes out of syncer_next_chunk, then nothing.
void syncer_stop_recorders(AudioTrackSyncer& syncer);

// Whether the default output device plays through loudspeakers the
// microphone can hear (built-in, AirPlay, DisplayPort, HDMI).
Result<bool> default_output_is_speaker();

class AudioTrackSyncer {
 public:
  AudioTrackSyncer(AudioTrackSyncer&&) noexcept = default;
  AudioTrackSyncer& operator=(AudioTrackSyncer&&) = delete;
  AudioTrackSyncer(const AudioTrackSyncer&) = delete;
  AudioTrackSyncer& operator=(const AudioTrackSyncer&) = delete;
  // Logs "Dropping AudioTrackSyncer" and releases the recorders first. A
  // moved-from syncer owns nothing and logs nothing.
  ~AudioTrackSyncer();

  std::uint64_t start_timestamp_ns() const { return start_timestamp_ns_; }
  std::uint32_t chunk_index() const { return chunk_index_; }
  std::uint32_t mic_sample_rate() const { return mic_sample_rate_; }
  std::uint32_t sys_sample_rate() const { return sys_sample_rate_; }
  bool echo_cancellation() const { return echo_cancellation_; }
  bool mic_noise_suppression() const { return mic_noise_suppression_; }
  bool sys_noise_suppression() const { return sys_noise_suppression_; }
  bool skip_alignment() const { return skip_alignment_; }
  const SnrEstimator& mic_snr() const { return mic_snr_; }
  const SnrEstimator& sys_snr() const { return sys_snr_; }
  const GtcrnDenoiser& mic_denoiser() const { return mic_denoiser_; }
  const GtcrnDenoiser& sys_denoiser() const { return sys_denoiser_; }
  const EchoDetector& echo_detector() const { return echo_detector_; }
  const TrackQueue& mic_queue() const { return mic_queue_; }
  const TrackQueue& sys_queue() const { return sys_queue_; }
  std::size_t mic_frames_needed() const { return mic_resampler_.frames_needed(); }
  std::size_t sys_frames_needed() const { return sys_resampler_.frames_needed(); }
  // Why the last step gave no chunk: its failure, or nothing when a source
  // ended its stream (or the step gave a chunk).
  const std::optional<Error>& last_step_error() const { return last_step_error_; }

 private:
  friend Result<AudioTrackSyncer> audio_track_syncer_new(std::unique_ptr<AudioRecorder>,
                                                         std::unique_ptr<AudioRecorder>, std::uint64_t, bool);
  friend std::optional<SyncedChunk> syncer_next_chunk(AudioTrackSyncer&);
  friend void syncer_stop_recorders(AudioTrackSyncer&);

  struct Parts;
  explicit AudioTrackSyncer(Parts&& parts);

  Result<std::optional<SyncedChunk>> step();
  Result<void> apply_realignment(float tau);

  // The destructor releases these two before every other member.
  std::unique_ptr<AudioRecorder> mic_recorder_;
  std::unique_ptr<AudioRecorder> sys_recorder_;
  BlockResampler mic_resampler_;
  BlockResampler sys_resampler_;
  TrackQueue mic_queue_;
  TrackQueue sys_queue_;
  NkfEchoCanceller echo_canceller_;
  EchoDetector echo_detector_;
  SnrEstimator mic_snr_;
  SnrEstimator sys_snr_;
  SpectrumAnalyzer mic_spectrum_analyzer_;
  SpectrumAnalyzer sys_spectrum_analyzer_;
  GtcrnDenoiser mic_denoiser_;
  GtcrnDenoiser sys_denoiser_;
  SileroVad track_vad_;
  SileroVad cleaned_mic_vad_;
  std::uint64_t max_block_samples_ = 32768;
  std::uint64_t start_timestamp_ns_ = 0;
  std::uint32_t chunk_index_ = 0;
  std::uint32_t mic_sample_rate_ = 0;
  std::uint32_t sys_sample_rate_ = 0;
  bool echo_cancellation_ = false;
  bool mic_noise_suppression_ = false;
  bool sys_noise_suppression_ = false;
  bool skip_alignment_ = false;
  std::optional<Error> last_step_error_;

  // Step buffers kept from step to step so the loop allocates only its output.
  std::vector<float> mic_input_;
  std::vector<float> sys_input_;
  std::vector<float> vad_rows_;  // (2, 2048): microphone row, then system row
  std::vector<float> scratch_;
};

// The step's pieces, exposed for tests.

// Exactly `count` samples from the queue, reading the recorder when it runs
// dry, into `out` (resized to `count`). False at the end of the stream.
Result<bool> fill_track_samples(TrackQueue& queue, AudioRecorder& recorder, std::size_t count,
                                std::vector<float>& out);

// Drops `count` samples from the recorder's next chunks (not from the queue);
// the rest of the last chunk touched goes to the back of the queue.
Result<void> discard_track_samples(AudioRecorder& recorder, std::uint64_t count, TrackQueue& queue);

}  // namespace tarvex
