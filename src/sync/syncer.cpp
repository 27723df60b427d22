#include "sync/syncer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "platform/core_audio.hpp"

namespace tarvex {
namespace {

constexpr const char* kTarget = "tarvex_recorder::sync::syncer";
constexpr std::uint64_t kMaxBlockSamples = 32768;
constexpr float kRealignThreshold = 0.001f;
constexpr float kSuppressionBelowDb = 20.0f;
constexpr std::uint32_t kDebugEvery = 50;

// The first chunk of a source: its rate and timestamp, never its samples.
Result<AudioChunk> first_chunk(AudioRecorder& recorder, const char* missing) {
  ChunkRead read = recorder.read_chunk();
  if (auto* e = std::get_if<Error>(&read)) return fail(std::move(*e));
  if (std::holds_alternative<EndOfStream>(read)) return fail(missing);
  return std::move(std::get<AudioChunk>(read));
}

Result<BlockResampler> track_resampler(std::uint32_t source_rate) {
  const double ratio = static_cast<double>(SYNC_SAMPLE_RATE) / static_cast<double>(source_rate);
  return block_resampler_new(fixed_output_settings(ratio, SYNC_BLOCK_FRAMES));
}

// Converts exactly frames_needed() samples into `out` (2048 frames), keeping at most `limit`.
Result<void> convert_block(BlockResampler& resampler, const std::vector<float>& input, std::uint64_t limit,
                           std::vector<float>& out) {
  out.resize(resampler.max_output_frames());
  const std::span<const float> in_channel(input);
  const std::span<float> out_channel(out);
  auto written = resampler.resample_chunk_into(std::span<const std::span<const float>>(&in_channel, 1),
                                               std::span<const std::span<float>>(&out_channel, 1));
  if (!written) return fail(written.error());
  out.resize(std::min<std::uint64_t>(*written, limit));
  return {};
}

}  // namespace

// ---- queue ----

std::size_t TrackQueue::size() const {
  std::size_t n = 0;
  for (const auto& b : blocks) n += b.size();
  return n - front_offset;
}

void TrackQueue::push_back(std::vector<float> block) {
  if (block.empty()) return;
  blocks.push_back(std::move(block));
}

Result<bool> fill_track_samples(TrackQueue& queue, AudioRecorder& recorder, std::size_t count,
                                std::vector<float>& out) {
  out.clear();
  out.reserve(count);
  while (out.size() < count) {
    if (queue.empty()) {
      ChunkRead read = recorder.read_chunk();
      if (auto* e = std::get_if<Error>(&read)) return fail(std::move(*e));
      if (std::holds_alternative<EndOfStream>(read)) {
        TLOG_INFO(kTarget, "No more audio data available");
        return false;
      }
      queue.push_back(std::move(std::get<AudioChunk>(read).samples));
      continue;
    }
    const std::vector<float>& front = queue.blocks.front();
    const std::size_t available = front.size() - queue.front_offset;
    const std::size_t missing = count - out.size();
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(queue.front_offset);
    if (available > missing) {
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(missing));
      queue.front_offset += missing;
    } else {
      out.insert(out.end(), from, front.end());
      queue.blocks.pop_front();
      queue.front_offset = 0;
    }
  }
  return true;
}

Result<void> discard_track_samples(AudioRecorder& recorder, std::uint64_t count, TrackQueue& queue) {
  if (count == 0) return {};
  std::uint64_t remaining = count;
  for (;;) {
    ChunkRead read = recorder.read_chunk();
    if (auto* e = std::get_if<Error>(&read)) return fail(std::move(*e));
    if (std::holds_alternative<EndOfStream>(read)) return fail("Not enough audio data available for synchronization");
    std::vector<float>& samples = std::get<AudioChunk>(read).samples;
    const std::uint64_t length = samples.size();
    if (length > remaining) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(remaining));
      queue.push_back(std::move(samples));
      TLOG_INFO(kTarget,
                fmt::format("Discarded {} samples from chunk, kept {} samples for processing", remaining,
                            length - remaining));
      return {};
    }
    remaining -= length;
    TLOG_INFO(kTarget, fmt::format("Discarded entire chunk of {} samples, {} remaining", length, remaining));
    if (remaining == 0) return {};
  }
}

// ---- construction ----

struct AudioTrackSyncer::Parts {
  std::unique_ptr<AudioRecorder> mic_recorder;
  std::unique_ptr<AudioRecorder> sys_recorder;
  BlockResampler mic_resampler;
  BlockResampler sys_resampler;
  NkfEchoCanceller echo_canceller;
  SpectrumAnalyzer mic_spectrum_analyzer;
  SpectrumAnalyzer sys_spectrum_analyzer;
  SnrEstimator mic_snr;
  SnrEstimator sys_snr;
  GtcrnDenoiser sys_denoiser;
  GtcrnDenoiser mic_denoiser;
  SileroVad track_vad;
  SileroVad cleaned_mic_vad;
  std::uint64_t start_timestamp_ns;
  std::uint32_t mic_sample_rate;
  std::uint32_t sys_sample_rate;
  bool skip_alignment;
};

AudioTrackSyncer::AudioTrackSyncer(Parts&& p)
    : mic_recorder_(std::move(p.mic_recorder)),
      sys_recorder_(std::move(p.sys_recorder)),
      mic_resampler_(std::move(p.mic_resampler)),
      sys_resampler_(std::move(p.sys_resampler)),
      echo_canceller_(std::move(p.echo_canceller)),
      mic_snr_(std::move(p.mic_snr)),
      sys_snr_(std::move(p.sys_snr)),
      mic_spectrum_analyzer_(std::move(p.mic_spectrum_analyzer)),
      sys_spectrum_analyzer_(std::move(p.sys_spectrum_analyzer)),
      mic_denoiser_(std::move(p.mic_denoiser)),
      sys_denoiser_(std::move(p.sys_denoiser)),
      track_vad_(std::move(p.track_vad)),
      cleaned_mic_vad_(std::move(p.cleaned_mic_vad)),
      max_block_samples_(kMaxBlockSamples),
      start_timestamp_ns_(p.start_timestamp_ns),
      chunk_index_(0),
      mic_sample_rate_(p.mic_sample_rate),
      sys_sample_rate_(p.sys_sample_rate),
      skip_alignment_(p.skip_alignment) {
  mic_input_.reserve(mic_resampler_.frames_needed() + SYNC_BLOCK_FRAMES);
  sys_input_.reserve(sys_resampler_.frames_needed() + SYNC_BLOCK_FRAMES);
  vad_rows_.resize(2 * SYNC_BLOCK_FRAMES);
  scratch_.resize(SYNC_BLOCK_FRAMES);
}

AudioTrackSyncer::~AudioTrackSyncer() {
  if (!mic_recorder_ && !sys_recorder_) return;
  TLOG_INFO(kTarget, "Dropping AudioTrackSyncer");
  mic_recorder_.reset();
  sys_recorder_.reset();
}

Result<bool> default_output_is_speaker() {
  using namespace platform;
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioDeviceID device = kAudioObjectUnknown;
  UInt32 size = sizeof device;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr)
    return fail("Failed to get default output device");
  address.mSelector = kAudioDevicePropertyTransportType;
  UInt32 transport = 0;
  size = sizeof transport;
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &transport) != noErr)
    return fail("Failed to get device transport type");
  TLOG_INFO(kTarget, fmt::format("Transport type: {}={:x}", transport, transport));
  // Outputs whose sound fills the room, so the microphone can hear it.
  return transport == kAudioDeviceTransportTypeBuiltIn || transport == kAudioDeviceTransportTypeAirPlay ||
         transport == kAudioDeviceTransportTypeDisplayPort || transport == kAudioDeviceTransportTypeHDMI;
}

Result<AudioTrackSyncer> audio_track_syncer_new(std::unique_ptr<AudioRecorder> mic_recorder,
                                                std::unique_ptr<AudioRecorder> sys_recorder,
                                                std::uint64_t num_bands, bool skip_alignment) {
  log::Span span(kTarget, "new", {{"skip_alignment", skip_alignment}});
  TLOG_INFO(kTarget, "Initializing AudioTrackSyncer");
  if (!skip_alignment) {
    TLOG_INFO(kTarget, "Waiting for the first chunk to be available");
    // sleep_for resumes after interruptions until the whole time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  auto mic_first = first_chunk(*mic_recorder, "Failed to get initial microphone chunk for synchronization");
  if (!mic_first) return fail(mic_first.error());
  auto sys_first = first_chunk(*sys_recorder, "Failed to get initial system audio chunk for synchronization");
  if (!sys_first) return fail(sys_first.error());

  const std::uint32_t mic_rate = mic_first->sample_rate;
  const std::uint32_t sys_rate = sys_first->sample_rate;
  TLOG_INFO(kTarget, fmt::format("Mic sample rate: {}", mic_rate));
  TLOG_INFO(kTarget, fmt::format("Sys sample rate: {}", sys_rate));
  const std::uint64_t start_ns = std::min(mic_first->timestamp_ns, sys_first->timestamp_ns);

  if (!skip_alignment) {
    const auto diff = static_cast<std::int64_t>(mic_first->timestamp_ns - sys_first->timestamp_ns);
    const float offset = static_cast<float>(diff) / 1e9f;
    TLOG_INFO(kTarget, fmt::format("Timestamp offset: {:.3f} s", offset));
  } else {
    TLOG_INFO(kTarget, "Skipping time alignment for replay");
  }

  auto mic_resampler = track_resampler(mic_rate);
  if (!mic_resampler) return fail(mic_resampler.error());
  auto sys_resampler = track_resampler(sys_rate);
  if (!sys_resampler) return fail(sys_resampler.error());

  const Result<bool> speaker = default_output_is_speaker();
  if (!speaker) TLOG_ERROR(kTarget, fmt::format("Failed to get device type: {}", speaker.error().message()));
  TLOG_INFO(kTarget, fmt::format("Speaker detected: {}", speaker.value_or(false)));

  NkfEchoCanceller echo_canceller = nkf_echo_canceller_new();

  const SpectrumConfig spectrum_config{SYNC_BLOCK_FRAMES, static_cast<std::size_t>(num_bands), SYNC_SAMPLE_RATE,
                                       0.256f};
  SpectrumAnalyzer mic_spectrum = spectrum_analyzer_new(spectrum_config);
  SpectrumAnalyzer sys_spectrum = spectrum_analyzer_new(spectrum_config);
  auto mic_snr = snr_estimator_new(4096, SYNC_BLOCK_FRAMES, 0.99f);
  if (!mic_snr) return fail(mic_snr.error());
  auto sys_snr = snr_estimator_new(4096, SYNC_BLOCK_FRAMES, 0.99f);
  if (!sys_snr) return fail(sys_snr.error());
  auto sys_denoiser = gtcrn_denoiser_new();
  if (!sys_denoiser) return fail(sys_denoiser.error());
  auto mic_denoiser = gtcrn_denoiser_new();
  if (!mic_denoiser) return fail(mic_denoiser.error());
  auto track_vad = silero_vad_new(2);
  if (!track_vad) return fail(track_vad.error());
  auto cleaned_mic_vad = silero_vad_new(1);
  if (!cleaned_mic_vad) return fail(cleaned_mic_vad.error());

  return AudioTrackSyncer(AudioTrackSyncer::Parts{
      .mic_recorder = std::move(mic_recorder),
      .sys_recorder = std::move(sys_recorder),
      .mic_resampler = std::move(*mic_resampler),
      .sys_resampler = std::move(*sys_resampler),
      .echo_canceller = std::move(echo_canceller),
      .mic_spectrum_analyzer = std::move(mic_spectrum),
      .sys_spectrum_analyzer = std::move(sys_spectrum),
      .mic_snr = std::move(*mic_snr),
      .sys_snr = std::move(*sys_snr),
      .sys_denoiser = std::move(*sys_denoiser),
      .mic_denoiser = std::move(*mic_denoiser),
      .track_vad = std::move(*track_vad),
      .cleaned_mic_vad = std::move(*cleaned_mic_vad),
      .start_timestamp_ns = start_ns,
      .mic_sample_rate = mic_rate,
      .sys_sample_rate = sys_rate,
      .skip_alignment = skip_alignment,
  });
}

// ---- one step ----

Result<void> AudioTrackSyncer::apply_realignment(float tau) {
  log::Span span(kTarget, "apply_realignment", {{"tau", tau}});
  const float magnitude = std::abs(tau);
  Result<void> discarded;
  if (tau > 0.0f) {
    const auto n = static_cast<std::uint64_t>(magnitude * static_cast<float>(mic_sample_rate_));
    TLOG_INFO(kTarget, fmt::format("Realigning: Microphone is ahead by {:.6f}s, discarding {} microphone samples "
                                   "({:.2f} ms)",
                                   tau, n, magnitude * 1000.0f));
    discarded = discard_track_samples(*mic_recorder_, n, mic_queue_);
  } else {
    const auto n = static_cast<std::uint64_t>(magnitude * static_cast<float>(sys_sample_rate_));
    TLOG_INFO(kTarget, fmt::format("Realigning: System audio is ahead by {:.6f}s, discarding {} system samples "
                                   "({:.2f} ms)",
                                   magnitude, n, magnitude * 1000.0f));
    discarded = discard_track_samples(*sys_recorder_, n, sys_queue_);
  }
  if (!discarded) return discarded;
  echo_detector_.clear_history();
  return {};
}

Result<std::optional<SyncedChunk>> AudioTrackSyncer::step() {
  // 1. Exactly what each converter needs next.
  auto mic_filled = fill_track_samples(mic_queue_, *mic_recorder_, mic_resampler_.frames_needed(), mic_input_);
  if (!mic_filled) return fail(mic_filled.error());
  if (!*mic_filled) return std::optional<SyncedChunk>();
  auto sys_filled = fill_track_samples(sys_queue_, *sys_recorder_, sys_resampler_.frames_needed(), sys_input_);
  if (!sys_filled) return fail(sys_filled.error());
  if (!*sys_filled) return std::optional<SyncedChunk>();

  // 2. To 16 kHz; the converted blocks are the raw tracks and are not changed below.
  SyncedChunk chunk;
  if (auto r = convert_block(mic_resampler_, mic_input_, max_block_samples_, chunk.mic_raw_samples); !r) return fail(r.error());
  if (auto r = convert_block(sys_resampler_, sys_input_, max_block_samples_, chunk.sys_raw_samples); !r) return fail(r.error());
  const std::vector<float>& mic_block = chunk.mic_raw_samples;
  const std::vector<float>& sys_block = chunk.sys_raw_samples;
  const std::size_t n = mic_block.size();

  // 3. Voice activity of both tracks, microphone row first. Neither the echo
  // check nor the canceller reads it, so the model runs after them, where the
  // cleaned microphone can join the same runs.
  vad_rows_.resize(2 * n);
  std::copy(mic_block.begin(), mic_block.end(), vad_rows_.begin());
  std::copy(sys_block.begin(), sys_block.end(), vad_rows_.begin() + static_cast<std::ptrdiff_t>(n));

  // 4. Echo of the system audio in the microphone, and the delay between them.
  const EchoCheck echo = echo_detector_.check_echo_delay(mic_block, sys_block);
  if (echo.found) {
    echo_cancellation_ = true;
    if (std::abs(echo.tau) > kRealignThreshold) {
      if (skip_alignment_) {
        TLOG_DEBUG(kTarget, fmt::format("Echo detector: tau {:.6f}s exceeds threshold, but skipping realignment "
                                        "(replay mode)",
                                        echo.tau));
      } else {
        TLOG_INFO(kTarget, fmt::format("Echo detector: tau {:.6f}s exceeds threshold {:.6f}s, triggering realignment",
                                       echo.tau, kRealignThreshold));
        if (auto r = apply_realignment(echo.tau); r) {
          TLOG_INFO(kTarget, "Realignment completed successfully");
        } else {
          TLOG_WARN(kTarget, fmt::format("Realignment failed: {}", r.error().message()));
        }
      }
    }
  }

  // 5. Echo cancellation, and the microphone's figures on what it leaves. The
  // cleaned microphone is judged in the same model runs as the two tracks.
  float mic_vad = 0.0f;
  float sys_vad = 0.0f;
  if (echo_cancellation_) {
    chunk.mic_samples.resize(n);
    nkf_process(echo_canceller_, sys_block, mic_block, chunk.mic_samples);
    auto vad = silero_vad_infer_pair(track_vad_, vad_rows_, 2, cleaned_mic_vad_, chunk.mic_samples, 1);
    if (!vad) return fail(vad.error());
    sys_vad = vad->first[1];
    mic_vad = vad->second[0];
  } else {
    auto vad = silero_vad_infer(track_vad_, vad_rows_, 2);
    if (!vad) return fail(vad.error());
    mic_vad = (*vad)[0];
    sys_vad = (*vad)[1];
    chunk.mic_samples = mic_block;
  }
  snr_estimate(mic_snr_, chunk.mic_samples, mic_vad);

  // 6. and 7. Noise suppression follows each track's smoothed figure; every
  // switch starts that track's suppressor afresh.
  snr_estimate(sys_snr_, sys_block, sys_vad);
  const bool new_mic = mic_snr_.smoothed_snr_db() < kSuppressionBelowDb;
  const bool new_sys = sys_snr_.smoothed_snr_db() < kSuppressionBelowDb;
  if (new_mic != mic_noise_suppression_) {
    TLOG_INFO(kTarget, fmt::format("Mic noise suppression enabled: {}", new_mic));
    reset_model_caches(mic_denoiser_);
  }
  if (new_sys != sys_noise_suppression_) {
    TLOG_INFO(kTarget, fmt::format("Sys noise suppression enabled: {}", new_sys));
    reset_model_caches(sys_denoiser_);
  }
  mic_noise_suppression_ = new_mic;
  sys_noise_suppression_ = new_sys;

  // 8. System track first, then the microphone.
  if (sys_noise_suppression_) {
    chunk.sys_samples.resize(n);
    gtcrn_process(sys_denoiser_, sys_block, chunk.sys_samples);
  } else {
    chunk.sys_samples = sys_block;
  }
  if (mic_noise_suppression_) {
    scratch_.assign(chunk.mic_samples.begin(), chunk.mic_samples.end());
    gtcrn_process(mic_denoiser_, scratch_, chunk.mic_samples);
  }

  // 9.
  if (chunk_index_ % kDebugEvery == 0) {
    TLOG_DEBUG(kTarget, fmt::format("VAD: mic={:.2f}, sys={:.2f} SNR: mic={:.2f} db, sys={:.2f} db", mic_vad, sys_vad,
                                    mic_snr_.last_snr_db(), sys_snr_.last_snr_db()));
  }

  // 10. and 11.
  BandSpectrum mic_spectrum = spectrum_compute(mic_spectrum_analyzer_, chunk.mic_samples);
  BandSpectrum sys_spectrum = spectrum_compute(sys_spectrum_analyzer_, chunk.sys_samples);
  chunk.mic_spectrum = std::move(mic_spectrum.bands);
  chunk.mic_amplitude = mic_spectrum.level_db;
  chunk.sys_spectrum = std::move(sys_spectrum.bands);
  chunk.sys_amplitude = sys_spectrum.level_db;
  chunk.mic_vad = mic_vad;
  chunk.sys_vad = sys_vad;
  chunk.timestamp_ns = start_timestamp_ns_ + static_cast<std::uint64_t>(chunk_index_) * SYNC_CHUNK_NS;
  chunk_index_ += 1;
  chunk.echo_cancellation = echo_cancellation_;
  chunk.mic_noise_suppression = mic_noise_suppression_;
  chunk.sys_noise_suppression = sys_noise_suppression_;
  return std::optional<SyncedChunk>(std::move(chunk));
}

std::optional<SyncedChunk> syncer_next_chunk(AudioTrackSyncer& syncer) {
  auto r = syncer.step();
  if (!r) {
    TLOG_ERROR(kTarget, fmt::format("Error processing audio: {}", r.error().message()));
    syncer.last_step_error_ = std::move(r.error());
    return std::nullopt;
  }
  syncer.last_step_error_.reset();
  return std::move(*r);
}

void syncer_stop_recorders(AudioTrackSyncer& syncer) {
  if (syncer.mic_recorder_) syncer.mic_recorder_->stop();
  if (syncer.sys_recorder_) syncer.sys_recorder_->stop();
}

}  // namespace tarvex
