#include "rpc/dictation_session.hpp"

#include <fmt/format.h>

#include "clock.hpp"
#include "logging.hpp"
#include "permission.hpp"
#include "record/microphone.hpp"
#include "record/wav_input.hpp"
#include "rpc/files_in_use.hpp"
#include "rpc/samples.hpp"
#include "rpc/sessions.hpp"
#include "tarvex_voice/global_client.hpp"
#include "tarvex_voice/token.hpp"
#include "thread.hpp"
#include "worker.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::rpc::dictation_session";

// a - b, or 0 when b is later: a capture timestamp may precede the session's
// start reading (or jump back).
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", log::debug_quote(*v)) : std::string("None");
}

Result<BlockResampler> dictation_resampler(std::uint32_t sample_rate) {
  auto r = block_resampler_new(
      fixed_input_settings(static_cast<double>(DICTATION_SAMPLE_RATE) / sample_rate, DICTATION_RESAMPLER_BLOCK));
  if (!r) return fail("Failed to create resampler: " + r.error().message());
  return r;
}

// Everything one run owns besides the record: the worker's join thread and the
// writer thread with its channel.
class DictationRun {
 public:
  DictationRun(DictationSessionContext& ctx, DictationSession& s, const MicrophoneRecorderFactory& new_recorder)
      : ctx_(ctx), s_(s), new_recorder_(new_recorder) {}

  Result<> run() {
    if (auto r = start(); !r) return failed(r.error());
    const auto& wav = ctx_.start.dictation_config->audio_input_wav;
    auto fed = wav ? run_wav(*wav) : run_microphone();
    if (!fed) return failed(fed.error());
    return finish();
  }

 private:
  Result<> start() {
    if (!ctx_.start.dictation_config->audio_input_wav) {
      if (!check_microphone_permission(true)) {
        TLOG_ERROR(kTarget, "Microphone permission not granted",
                   {{"permission_type", "microphone"}, {"error_type", "permission_denied"}});
        return fail("Microphone permission is required to start dictation");
      }
      TLOG_INFO(kTarget, "Microphone permission granted, proceeding with dictation session",
                {{"permission_type", "microphone"}});
    }
    const DictationConfig& config = *ctx_.start.dictation_config;
    auto url = voice_grpc_url_from_env();
    if (!url) return fail(url.error());
    auto token = voice_token_resolve(config.tarvex_voice_token, ctx_.start.user_id);
    if (!token) return fail(token.error());

    if (auto r = check_output_files(ctx_.start.audio_output, std::nullopt); !r) return r;
    FileClaim claim;
    claim.session_id = s_.session_id;
    if (ctx_.start.audio_output) claim.audio_output = file_identity(*ctx_.start.audio_output);
    if (config.audio_input_wav) claim.audio_input = file_identity(*config.audio_input_wav);
    auto files = claim_files(std::move(claim));
    if (!files) return fail(files.error());
    files_.emplace(std::move(*files));

    DictationWorkerSettings settings;
    settings.session_id = s_.session_id;
    settings.grpc_url = std::move(*url);
    settings.token = std::move(*token);
    settings.languages = config.languages.value_or(std::vector<std::string>{});
    settings.hot_words = config.hot_words.value_or(std::vector<std::string>{});
    settings.mode = config.mode;
    settings.context = config.context;
    settings.user_context = config.user_context;
    settings.enable_resumption = config.enable_resumption;
    settings.otel_carrier = ctx_.start.otel_carrier;
    auto worker = spawn_dictation_grpc_worker(std::move(settings), ctx_.events);
    if (!worker) {
      TLOG_ERROR(kTarget, "Failed to spawn dictation gRPC worker",
                 {{"session_id", s_.session_id}, {"error", log::display(worker.error().message())}});
      return fail(worker.error());
    }
    s_.worker_sender = std::move(worker->sender);
    worker_join_ = std::move(worker->join);

    TLOG_INFO(kTarget, "Starting dictation session",
              {{"session_id", s_.session_id},
               {"user_id", ctx_.start.user_id},
               {"device_id", ctx_.start.device_id},
               {"audio_output", log::display(optional_text(ctx_.start.audio_output))}});

    if (const auto& path = ctx_.start.audio_output) {
      auto [tx, rx] = channel<std::vector<std::int16_t>>();
      auto writer = spawn_thread("", [rx = std::move(rx), path = *path]() mutable {
        return dictation_audio_writer_run(std::move(rx), path);
      });
      if (!writer) return fail("Failed to spawn dictation audio writer thread: " + writer.error());
      writer_tx_ = std::move(tx);
      writer_ = std::move(*writer);
    }
    return {};
  }

  // ---- sources ----

  Result<> run_wav(const std::string& path) {
    TLOG_INFO(kTarget, "Running dictation from wav input", {{"session_id", s_.session_id}, {"wav_path", path}});
    auto wav = read_wav_first_channel(path);
    if (!wav) return fail(wav.error());
    if (auto r = rebuild_dictation_resampler(s_, wav->sample_rate); !r) return r;

    const std::uint64_t ns_per_sample = 1'000'000'000ull / wav->sample_rate;
    const std::size_t total = wav->samples.size();
    std::uint64_t index = 0;
    for (std::size_t fed = 0; fed < total; fed += WAV_FEED_CHUNK_SAMPLES, ++index) {
      if (auto [status, cmd] = ctx_.commands.try_recv(); cmd && cmd->kind == SessionCommand::Kind::Stop) break;
      const std::size_t n = std::min(WAV_FEED_CHUNK_SAMPLES, total - fed);
      AudioChunk chunk;
      chunk.samples.assign(wav->samples.begin() + static_cast<std::ptrdiff_t>(fed),
                           wav->samples.begin() + static_cast<std::ptrdiff_t>(fed + n));
      chunk.index = index;
      chunk.sample_rate = wav->sample_rate;
      chunk.timestamp_ns = s_.start_ns + fed * ns_per_sample;
      if (auto r = process(std::move(chunk)); !r) return r;
    }
    return {};
  }

  Result<> run_microphone() {
    for (;;) {
      auto recorder = create_mic_recorder();
      if (!recorder) {
        TLOG_ERROR(kTarget, "Failed to create microphone recorder",
                   {{"session_id", s_.session_id},
                    {"error", log::display(recorder.error().message())},
                    {"error_type", "recorder_initialization_failed"}});
        s_.recorder_state =
            RecorderState::error(RecorderErrorCode::Internal, "Failed to create microphone recorder: " + recorder.error().message());
        publish_dictation_state(s_, ctx_.state);
        return fail(recorder.error());
      }
      AudioRecorder& rec = **recorder;

      ChunkRead first = rec.read_chunk();
      if (auto* e = std::get_if<Error>(&first)) return fail(std::move(*e));
      if (auto* chunk = std::get_if<AudioChunk>(&first)) {
        if (auto r = rebuild_dictation_resampler(s_, chunk->sample_rate); !r) return r;
        if (auto r = process(std::move(*chunk)); !r) return r;
      }

      for (;;) {
        auto [status, cmd] = ctx_.commands.try_recv();
        if (cmd) {
          switch (cmd->kind) {
            case SessionCommand::Kind::Pause:
              s_.paused = true;
              s_.recorder_state = RecorderState::paused();
              TLOG_INFO(kTarget, "Paused dictation session", {{"session_id", s_.session_id}});
              publish_dictation_state(s_, ctx_.state);
              break;
            case SessionCommand::Kind::Resume:
              s_.paused = false;
              s_.recorder_state = RecorderState::recording();
              TLOG_INFO(kTarget, "Resumed dictation session", {{"session_id", s_.session_id}});
              publish_dictation_state(s_, ctx_.state);
              break;
            case SessionCommand::Kind::MeetingConfigUpdate: break;
            case SessionCommand::Kind::Stop:
              TLOG_INFO(kTarget, "Stopping dictation session", {{"session_id", s_.session_id}});
              rec.stop();
              return drain(rec);
          }
        }
        ChunkRead read = rec.read_chunk();
        if (auto* chunk = std::get_if<AudioChunk>(&read)) {
          if (auto r = process(std::move(*chunk)); !r) return r;
          continue;
        }
        if (std::holds_alternative<EndOfStream>(read)) {
          TLOG_WARN(kTarget, "Microphone recorder stream EOF, retry...", {{"session_id", s_.session_id}});
        } else {
          TLOG_ERROR(kTarget, "Error receiving audio chunk",
                     {{"session_id", s_.session_id}, {"error", log::display(std::get<Error>(read).message())}});
        }
        break;
      }
    }
  }

  Result<std::unique_ptr<AudioRecorder>> create_mic_recorder() {
    log::Span span(kTarget, "create_mic_recorder");
    for (int attempt = 0; attempt < MIC_RECORDER_MAX_RETRIES; ++attempt) {
      auto rec = new_recorder_();
      if (rec) {
        TLOG_INFO(kTarget, "Successfully initialized MicrophoneRecorder", {{"device_type", "microphone"}});
        return rec;
      }
      TLOG_WARN(kTarget, "Failed to initialize MicrophoneRecorder",
                {{"device_type", "microphone"},
                 {"attempt", attempt},
                 {"max_retries", MIC_RECORDER_MAX_RETRIES},
                 {"error", log::display(rec.error().message())}});
    }
    TLOG_ERROR(kTarget, "Failed to initialize MicrophoneRecorder after all retry attempts",
               {{"max_retries", MIC_RECORDER_MAX_RETRIES}, {"error_type", "initialization_failed"}});
    return fail("Failed to initialize MicrophoneRecorder after all retry attempts");
  }

  // After stop: what the recorder captured before it, up to its end.
  Result<> drain(AudioRecorder& rec) {
    for (;;) {
      ChunkRead read = rec.read_chunk();
      if (auto* chunk = std::get_if<AudioChunk>(&read)) {
        if (auto r = process(std::move(*chunk)); !r) return r;
        continue;
      }
      if (auto* e = std::get_if<Error>(&read)) return fail(std::move(*e));
      return {};
    }
  }

  Result<> process(AudioChunk chunk) {
    process_dictation_chunk(s_, ctx_, std::move(chunk), writer_tx_);
    // The writer ends before its channel closes only when it failed. The
    // dictation goes on without the file; the failure is told at once and
    // again in the final state.
    if (writer_ && writer_->is_finished()) {
      if (auto r = close_writer(); !r) writer_failure(r.error());
    }
    return {};
  }

  void writer_failure(Error e) {
    TLOG_ERROR(kTarget, "Dictation audio writer failed",
               {{"session_id", s_.session_id},
                {"path", ctx_.start.audio_output.value_or("")},
                {"error", log::display(e.message())},
                {"error_type", "audio_worker_failed"}});
    if (!writer_failure_) writer_failure_ = std::move(e);
  }

  // ---- ends ----

  // Closes the writer's channel and waits for the file to be finished.
  Result<> close_writer() {
    writer_tx_.reset();
    if (!writer_) return {};
    auto joined = writer_->join();
    writer_.reset();
    if (!joined)
      return fail(fmt::format("Failed to write audio output {}: {}", *ctx_.start.audio_output, joined.error()));
    if (!*joined) return fail(joined->error());
    return {};
  }

  Result<> finish() {
    if (s_.worker_sender) (void)s_.worker_sender->send(DictationWorkerMessage::end_of_stream());
    // The file is complete before the host hears "idle".
    if (auto r = close_writer(); !r) writer_failure(r.error());
    // A file that could not be written does not cost the dictation, which
    // went to its end: the worker is still waited for, and its result comes
    // before the session is gone; the final state names the file.
    s_.recorder_state = writer_failure_
                            ? RecorderState::error(RecorderErrorCode::Internal, writer_failure_->message())
                            : RecorderState::idle();
    publish_dictation_state(s_, ctx_.state);
    if (worker_join_) (void)worker_join_->join();
    if (!writer_failure_) return {};
    log_run_failure(*writer_failure_);
    return fail(std::move(*writer_failure_));
  }

  void log_run_failure(const Error& e) {
    TLOG_ERROR(kTarget, "Failed to run dictation session",
               {{"session_id", s_.session_id},
                {"error", log::display(e.message())},
                {"error_type", "session_run_failed"}});
  }

  Result<> failed(Error e) {
    if (auto r = close_writer(); !r) writer_failure(r.error());
    s_.worker_sender.reset();
    if (worker_join_) worker_join_->detach();
    log_run_failure(e);
    s_.recorder_state = RecorderState::error(RecorderErrorCode::Internal, e.message());
    publish_dictation_state(s_, ctx_.state);
    return fail(std::move(e));
  }

  DictationSessionContext& ctx_;
  DictationSession& s_;
  const MicrophoneRecorderFactory& new_recorder_;
  std::optional<FileLease> files_;  // released after the writer below has ended
  std::optional<JoinHandle<void>> worker_join_;
  std::optional<DictationWriterSender> writer_tx_;
  std::optional<JoinHandle<Result<>>> writer_;
  std::optional<Error> writer_failure_;  // the file's failure, told in the final state
};

}  // namespace

Result<DictationSession> dictation_session_new(const Start& start, std::uint64_t start_ns) {
  auto resampler = dictation_resampler(48000);
  if (!resampler) return fail(resampler.error());
  auto vad = silero_vad_new(1);
  if (!vad) return fail(vad.error());
  auto snr = snr_estimator_new(2048, DICTATION_FRAME_SAMPLES, 0.9f);
  if (!snr) return fail(snr.error());
  auto denoiser = gtcrn_denoiser_new();
  if (!denoiser) return fail(denoiser.error());
  SpectrumConfig spectrum{1024, static_cast<std::size_t>(start.num_bands), DICTATION_SAMPLE_RATE, 1.0f};
  return DictationSession{
      .session_id = start.session_id,
      .worker_sender = std::nullopt,
      .resampler = std::move(*resampler),
      .input_sample_rate = 48000,
      .input_buffer = {},
      .resampled_buffer = {},
      .vad = std::move(*vad),
      .snr = std::move(*snr),
      .denoiser = std::move(*denoiser),
      .spectrum = spectrum_analyzer_new(spectrum),
      .noise_suppression = false,
      .recorder_state = RecorderState::recording(),
      .paused = false,
      .start_ns = start_ns,
      .next_sequence_id = 0,
      .duration_ns = 0,
  };
}

Result<void> rebuild_dictation_resampler(DictationSession& session, std::uint32_t sample_rate) {
  if (sample_rate == 0) return fail("Failed to create resampler: the sample rate is 0 Hz");
  auto r = dictation_resampler(sample_rate);
  if (!r) return fail(r.error());
  session.input_sample_rate = sample_rate;
  session.resampler = std::move(*r);
  return {};
}

Result<std::unique_ptr<AudioRecorder>> default_microphone_recorder() {
  auto rec = microphone_recorder_new();
  if (!rec) return fail(rec.error());
  return std::unique_ptr<AudioRecorder>(std::move(*rec));
}

void publish_dictation_state(const DictationSession& session, SharedState& state) {
  state.update_session_state(session.session_id, SessionState{session.recorder_state, false, session.noise_suppression, false});
}

void process_dictation_chunk(DictationSession& s, DictationSessionContext& context, AudioChunk chunk,
                             std::optional<DictationWriterSender>& writer) {
  if (s.paused) return;
  TLOG_DEBUG(kTarget, "Processing mic audio chunk",
             {{"session_id", s.session_id}, {"sequence_id", s.next_sequence_id}, {"chunk_size", chunk.samples.size()}});
  s.input_buffer.insert(s.input_buffer.end(), chunk.samples.begin(), chunk.samples.end());

  std::size_t taken = 0;
  while (s.input_buffer.size() - taken >= DICTATION_RESAMPLER_BLOCK) {
    auto out = s.resampler.resample_chunk(std::span<const float>(s.input_buffer.data() + taken, DICTATION_RESAMPLER_BLOCK));
    taken += DICTATION_RESAMPLER_BLOCK;
    if (!out) {
      TLOG_ERROR(kTarget, "Failed to resample audio",
                 {{"session_id", s.session_id},
                  {"error", log::display(out.error().message())},
                  {"error_type", "resample_failed"}});
    }
    if (!out || out->empty()) {
      TLOG_WARN(kTarget, "Resampling produced empty output", {{"session_id", s.session_id}});
      continue;
    }
    s.resampled_buffer.insert(s.resampled_buffer.end(), out->begin(), out->end());
  }
  s.input_buffer.erase(s.input_buffer.begin(), s.input_buffer.begin() + static_cast<std::ptrdiff_t>(taken));

  const std::uint64_t elapsed = saturating_sub(chunk.timestamp_ns, s.start_ns);
  std::size_t cut = 0;
  std::vector<float> frame(DICTATION_FRAME_SAMPLES);
  std::vector<float> cleaned(DICTATION_FRAME_SAMPLES);
  while (s.resampled_buffer.size() - cut >= DICTATION_FRAME_SAMPLES) {
    std::copy_n(s.resampled_buffer.begin() + static_cast<std::ptrdiff_t>(cut), DICTATION_FRAME_SAMPLES, frame.begin());
    cut += DICTATION_FRAME_SAMPLES;

    auto vad = silero_vad_infer(s.vad, frame, 1);
    const float voice = vad && !vad->empty() ? (*vad)[0] : 0.0f;
    snr_estimate(s.snr, frame, voice);
    const float snr_db = s.snr.smoothed_snr_db();
    const bool suppress = snr_db < NOISE_SUPPRESSION_SNR_DB;
    if (suppress != s.noise_suppression) {
      s.noise_suppression = suppress;
      TLOG_INFO(kTarget, "Noise suppression state changed",
                {{"session_id", s.session_id},
                 {"noise_suppression", suppress},
                 {"snr_db", log::display(fmt::format("{:.2f}", snr_db))}});
    }
    if (s.noise_suppression) {
      gtcrn_process(s.denoiser, frame, cleaned);
      frame.swap(cleaned);
    }
    BandSpectrum spectrum = spectrum_compute(s.spectrum, frame);
    s.duration_ns += DICTATION_FRAME_DURATION_NS;
    std::vector<std::int16_t> pcm = samples_to_i16(frame);
    if (writer) (void)writer->send(pcm);
    if (s.worker_sender) (void)s.worker_sender->send(DictationWorkerMessage::audio(samples_to_le_bytes(pcm), s.next_sequence_id));

    MicChunk event;
    event.session_id = s.session_id;
    event.timestamp = chunk.timestamp_ns;
    event.elapsed = elapsed;
    event.sequence_id = s.next_sequence_id;
    event.duration = s.duration_ns;
    event.mic_amplitude = spectrum.level_db;
    event.mic_spectrum = std::move(spectrum.bands);
    event.mic_vad = voice;
    (void)context.events.send(serialize_event(event, 128));
    ++s.next_sequence_id;
  }
  s.resampled_buffer.erase(s.resampled_buffer.begin(), s.resampled_buffer.begin() + static_cast<std::ptrdiff_t>(cut));
}

Result<> dictation_session_run_with(DictationSessionContext& context, const MicrophoneRecorderFactory& new_recorder) {
  const Start& start = context.start;
  log::Span span(kTarget, "dictation_session_run",
                 {{"session_id", start.session_id}, {"user_id", start.user_id}, {"device_id", start.device_id}});
  auto session = dictation_session_new(start, monotonic_now_ns());
  if (!session) {
    TLOG_ERROR(kTarget, "Failed to run dictation session",
               {{"session_id", start.session_id},
                {"error", log::display(session.error().message())},
                {"error_type", "session_run_failed"}});
    context.state.update_session_state(
        start.session_id, SessionState{RecorderState::error(RecorderErrorCode::Internal, session.error().message()), false, false, false});
    return fail(session.error());
  }
  publish_dictation_state(*session, context.state);
  return DictationRun(context, *session, new_recorder).run();
}

Result<> dictation_session_run(Start start, EventSender events, SharedState state, Receiver<SessionCommand> commands) {
  if (auto b = session_bodies(); b.dictation)
    return b.dictation(std::move(start), std::move(events), std::move(state), std::move(commands));
  DictationSessionContext context{std::move(start), std::move(events), std::move(state), std::move(commands)};
  return dictation_session_run_with(context, default_microphone_recorder);
}

}  // namespace tarvex
