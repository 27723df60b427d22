#include "record/system.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "clock.hpp"
#include "json/reader.hpp"
#include "logging.hpp"
#include "record/non_finite.hpp"
#include "sound.hpp"
#include "utf8.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::record::system";
constexpr auto kReadTimeout = std::chrono::milliseconds(2000);

constexpr const char* kLabelSettled = "System audio";
constexpr const char* kLabelAggregate = "System audio (aggregate device)";
constexpr const char* kLabelTap = "System audio (tap)";
constexpr const char* kLabelGuessed = "System audio (guessed)";

ChunkTimestampValidator fresh_validator() { return ChunkTimestampValidator(500'000'000, 128, 0.015); }

// A float as Rust's debug form writes it: always with a fractional part.
std::string float_debug(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Positional decimal with the shortest digits that read back, never an
// exponent, and no fraction for a whole number ("0.000001", "48000").
std::string float_decimal(double v) {
  std::string s = json::float_text(v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Truncates toward zero and saturates, NaN giving 0.
std::uint32_t rate_to_u32(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);
}

}  // namespace

SystemRecorderLock SYSTEM_RECORDER_LOCK;

SystemRecorderLock::Guard SystemRecorderLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || poisoned_; });
  if (poisoned_) {
    lk.unlock();
    abort_thread("lock poisoned: a previous holder ended abnormally");
  }
  held_ = true;
  return Guard(this);
}

std::optional<SystemRecorderLock::Guard> SystemRecorderLock::try_lock() {
  std::unique_lock lk(mu_);
  if (poisoned_) {
    lk.unlock();
    abort_thread("lock poisoned: a previous holder ended abnormally");
  }
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::optional<SystemRecorderLock::Guard> SystemRecorderLock::lock_unless(const std::function<bool()>& cancelled,
                                                                         std::chrono::milliseconds poll) {
  for (;;) {
    if (auto g = try_lock()) return g;
    // Asked without the lock's mutex: the question may take its time.
    if (cancelled()) return std::nullopt;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, poll, [&] { return !held_ || poisoned_; });
  }
}

void SystemRecorderLock::release(bool poison) {
  {
    std::lock_guard lk(mu_);
    held_ = false;
    poisoned_ = poisoned_ || poison;
  }
  cv_.notify_all();
}

AudioStreamDescription AudioStreamDescription::from(const CAudioStreamDescription& d) {
  return {d.sampleRate,      d.formatID,      d.formatFlags,      d.bytesPerPacket,
          d.framesPerPacket, d.bytesPerFrame, d.channelsPerFrame, d.bitsPerChannel};
}

std::string AudioStreamDescription::debug_string() const {
  return fmt::format(
      "AudioStreamDescription {{ sample_rate: {}, format_id: {}, format_flags: {}, bytes_per_packet: {}, "
      "frames_per_packet: {}, bytes_per_frame: {}, channels_per_frame: {}, bits_per_channel: {} }}",
      float_debug(sample_rate), format_id, format_flags, bytes_per_packet, frames_per_packet, bytes_per_frame,
      channels_per_frame, bits_per_channel);
}

std::string take_module_error() {
  char* e = recorder_get_error();
  if (!e) return "Unknown error";
  std::string text = utf8_lossy(e);
  std::free(e);
  return text;
}

// ---- the module's callback ----

void tap_event_callback(const CTapEvent* event, void* context) {
  if (!event) {
    TLOG_WARN(kTarget, "Event pointer is null");
    return;
  }
  auto* sender = static_cast<Sender<TapItem>*>(context);
  if (!sender) return;
  if (!event->data || event->dataLength == 0) {
    TLOG_WARN(kTarget, "System audio EOF");
    (void)sender->send(std::nullopt);
    return;
  }
  TapMessage m;
  m.data.assign(event->data, event->data + event->dataLength);
  m.index = event->index;
  m.time = event->time;
  if (!sender->send(std::move(m)))
    TLOG_WARN(kTarget, "Failed to send tap event: sending on a disconnected channel");
}

// ---- conversion ----

Result<AudioChunk> convert_tap_audio(const std::optional<AudioStreamDescription>& description,
                                     const TapMessage& message) {
  if (!description) {
    TLOG_ERROR(kTarget, "Stream description not initialized", {{"error_type", "stream_description_not_initialized"}});
    return fail("Stream description not initialized");
  }
  const AudioStreamDescription& d = *description;
  const std::uint8_t* p = message.data.data();
  const std::size_t bytes = message.data.size();
  std::vector<float> samples;
  const std::uint32_t bits = d.bits_per_channel;
  if (d.is_float() && bits == 32) {
    samples.resize(bytes / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) std::memcpy(&samples[i], p + 4 * i, 4);
  } else if (d.is_float() && bits == 64) {
    samples.resize(bytes / 8);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      double v;
      std::memcpy(&v, p + 8 * i, 8);
      samples[i] = static_cast<float>(v);
    }
  } else if (!d.is_float() && d.is_signed() && bits == 16) {
    samples.resize(bytes / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      samples[i] = static_cast<float>(v) / 32768.0f;
    }
  } else if (!d.is_float() && d.is_signed() && bits == 24) {
    samples.resize(bytes / 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::uint32_t u = p[3 * i] | (p[3 * i + 1] << 8) | (static_cast<std::uint32_t>(p[3 * i + 2]) << 16);
      std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;
      samples[i] = static_cast<float>(v) / 8388608.0f;
    }
  } else if (!d.is_float() && d.is_signed() && bits == 32) {
    samples.resize(bytes / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::int32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      samples[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  } else {
    TLOG_ERROR(kTarget, "Unsupported audio format",
               {{"error_type", "unsupported_audio_format"},
                {"is_float", d.is_float()},
                {"bits_per_channel", bits},
                {"is_signed", d.is_signed()}});
    return fail("Unsupported audio format");
  }

  const std::uint32_t k = d.channels_per_frame;
  std::vector<float> mono;
  if (k == 0) {
    TLOG_ERROR(kTarget, "Stream description has no channels",
               {{"error_type", "zero_channel_count"}, {"sample_count", samples.size()}});
    return fail("Stream description has no channels");
  }
  if (k == 1) {
    mono = std::move(samples);
  } else {
    if (samples.size() % k != 0) {
      TLOG_ERROR(kTarget, "Sample count is not divisible by channel count",
                 {{"error_type", "sample_channel_mismatch"}, {"sample_count", samples.size()}, {"channel_count", k}});
      return fail("Sample count is not divisible by channel count");
    }
    const std::size_t frames = samples.size() / k;
    mono.resize(frames);
    const bool planar = d.is_non_interleaved();
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::uint32_t j = 0; j < k; ++j) sum += planar ? samples[j * frames + f] : samples[f * k + j];
      mono[f] = sum / static_cast<float>(k);
    }
  }
  AudioChunk chunk;
  chunk.samples = std::move(mono);
  chunk.index = message.index;
  chunk.timestamp_ns = message.time;
  chunk.sample_rate = rate_to_u32(d.sample_rate);
  return chunk;
}

Result<std::pair<std::uint32_t, std::uint32_t>> correct_stream_description(AudioStreamDescription& d,
                                                                          std::size_t raw_bytes, std::uint64_t later_ns,
                                                                          std::uint64_t earlier_ns) {
  const std::uint64_t actual = later_ns > earlier_ns ? later_ns - earlier_ns : 0;
  const std::uint64_t base = actual <= 1 ? 1 : actual;
  const std::uint32_t bytes_per_sample = d.bits_per_channel / 8;
  const std::uint64_t samples = bytes_per_sample == 0 ? 0 : raw_bytes / bytes_per_sample;

  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
  std::uint64_t best_error = 0;
  if (samples > 0) {
    for (std::uint32_t rate : {48000u, 44100u, 96000u, 22050u, 16000u}) {
      for (std::uint32_t channels : {1u, 2u}) {
        if (samples % channels != 0) continue;
        const double seconds = static_cast<double>(samples / channels) / static_cast<double>(rate);
        const auto expected = static_cast<std::uint64_t>(seconds * 1'000'000'000.0);
        const std::uint64_t error = expected > actual ? expected - actual : actual - expected;
        if (error >= 100'000 || static_cast<double>(error) / static_cast<double>(base) >= 0.01) continue;
        if (!best || error < best_error) {
          best = {rate, channels};
          best_error = error;
        }
      }
    }
  }
  if (!best) {
    TLOG_ERROR(kTarget, "Failed to guess correct sample rate and channels",
               {{"error_type", "guess_sample_rate_channels_failed"},
                {"actual_delta_ms", static_cast<double>(actual) / 1'000'000.0},
                {"raw_bytes", raw_bytes},
                {"bytes_per_sample", bytes_per_sample},
                {"current_channels", d.channels_per_frame},
                {"current_sample_rate", d.sample_rate}});
    return fail("Failed to guess correct sample rate and channels");
  }
  auto [rate, channels] = *best;
  TLOG_WARN(kTarget, fmt::format("Correcting audio stream description: sample_rate {} -> {}, channels {} -> {} (error: {}ms)",
                                 float_decimal(d.sample_rate), rate, d.channels_per_frame, channels,
                                 float_decimal(static_cast<double>(best_error) / 1'000'000.0)));
  d.sample_rate = rate;
  d.channels_per_frame = channels;
  d.bytes_per_frame = bytes_per_sample * channels;
  d.bytes_per_packet = d.bytes_per_frame * d.frames_per_packet;
  return *best;
}

// ---- reading ----

SystemRecorder::Received SystemRecorder::receive_tap_message() {
  auto [status, item] = tap_receiver_.recv_deadline(std::chrono::steady_clock::now() + kReadTimeout);
  if (status != RecvStatus::Value) {
    TLOG_ERROR(kTarget, "System audio timeout", {{"error_type", "system_audio_timeout"}, {"timeout_ms", std::uint64_t{2000}}});
    return Error("System audio timeout");
  }
  if (!*item) return EndOfStream{};
  const std::size_t n = tap_receiver_.pending();
  if (n >= 100 && n % 100 == 0) TLOG_WARN(kTarget, fmt::format("System audio buffer is backed up: {}", n));
  return std::move(**item);
}

ChunkRead SystemRecorder::read_chunk() {
  if (ended_) return EndOfStream{};
  if (!stream_description_ && !fallback_description_) return settle_and_read();
  auto r = receive_tap_message();
  if (std::holds_alternative<EndOfStream>(r)) {
    ended_ = true;
    return EndOfStream{};
  }
  if (auto* e = std::get_if<Error>(&r)) return *e;
  auto chunk = convert_tap_audio(stream_description_ ? stream_description_ : fallback_description_,
                                 std::get<TapMessage>(r));
  if (!chunk) return chunk.error();
  if (auto v = validate_chunk_timestamps(validator_, *chunk, kLabelSettled); !v) return v.error();
  if (!stream_description_) stream_description_ = std::exchange(fallback_description_, std::nullopt);
  non_finite_ += zero_non_finite(chunk->samples);
  return std::move(*chunk);
}

// The first read: the description the chunks are decoded with is settled on
// two packets, and kept only once it has been accepted, so that a bad first
// read is tried again with new packets. Once neither description nor the
// guess fits, settling is not repeated: later reads decode with the fallback
// on the settled path, so a stream that keeps failing writes one error per
// read rather than a dozen records.
ChunkRead SystemRecorder::settle_and_read() {
  TLOG_INFO(kTarget, "Starting initialization phase with 2 packets");
  auto r1 = receive_tap_message();
  if (std::holds_alternative<EndOfStream>(r1)) {
    ended_ = true;
    return EndOfStream{};
  }
  if (auto* e = std::get_if<Error>(&r1)) return *e;
  const TapMessage p1 = std::get<TapMessage>(std::move(r1));

  CAudioStreamDescription raw{};
  if (!recorder_get_tap_description(&raw)) {
    std::string text = take_module_error();
    TLOG_ERROR(kTarget, "Failed to get tap description", {{"error_type", "tap_description_failed"}, {"error_message", text}});
    return Error("Failed to get tap description: " + text);
  }
  const AudioStreamDescription tap = AudioStreamDescription::from(raw);
  TLOG_INFO(kTarget, "Got tap stream description: " + tap.debug_string());

  AudioStreamDescription aggregate = tap;
  if (recorder_get_aggregate_device_description(&raw)) {
    aggregate = AudioStreamDescription::from(raw);
    TLOG_INFO(kTarget, "Got aggregate device stream description: " + aggregate.debug_string());
  } else {
    std::string text = take_module_error();
    TLOG_ERROR(kTarget, "Failed to get aggregate device description",
               {{"error_type", "aggregate_device_description_failed"}, {"error_message", text}});
    TLOG_ERROR(kTarget, "Failed to get aggregate device description, using tap description: Failed to get aggregate "
                        "device description: " + text);
  }

  auto r2 = receive_tap_message();
  if (std::holds_alternative<EndOfStream>(r2)) {
    ended_ = true;
    return EndOfStream{};
  }
  if (auto* e = std::get_if<Error>(&r2)) return *e;
  const TapMessage p2 = std::get<TapMessage>(std::move(r2));

  // Both packets decoded and checked against each other with a fresh
  // validator. `second` gets chunk 2 whenever it decodes.
  auto trial = [&](const AudioStreamDescription& d, std::string_view label,
                   std::optional<AudioChunk>& second) -> Result<void> {
    auto c1 = convert_tap_audio(d, p1);
    if (!c1) return fail(c1.error());
    auto c2 = convert_tap_audio(d, p2);
    if (!c2) return fail(c2.error());
    second = std::move(*c2);
    auto v = fresh_validator();
    if (auto r = validate_chunk_timestamps(v, *c1, label); !r) return r;
    return validate_chunk_timestamps(v, *second, label);
  };
  auto accept = [&](const AudioStreamDescription& d, AudioChunk chunk) -> ChunkRead {
    validator_.clear();
    if (auto r = validate_chunk_timestamps(validator_, chunk, kLabelSettled); !r) return r.error();
    stream_description_ = d;
    non_finite_ += zero_non_finite(chunk.samples);
    return chunk;
  };
  // The next chunk is then checked against chunk 2 as the settled path would.
  auto fall_back = [&](const AudioStreamDescription& d, const std::optional<AudioChunk>& second) {
    fallback_description_ = d;
    validator_.clear();
    if (second) (void)validate_chunk_timestamps(validator_, *second, kLabelSettled);  // a first entry always passes
  };

  TLOG_INFO(kTarget, "Trying aggregate device description for validation");
  std::optional<AudioChunk> by_aggregate_chunk;
  auto by_aggregate = trial(aggregate, kLabelAggregate, by_aggregate_chunk);
  if (by_aggregate) {
    TLOG_INFO(kTarget, "Aggregate device description validation passed");
    return accept(aggregate, std::move(*by_aggregate_chunk));
  }
  TLOG_WARN(kTarget, "Aggregate device description validation failed: " + by_aggregate.error().debug());

  TLOG_INFO(kTarget, "Trying tap description for validation");
  std::optional<AudioChunk> by_tap_chunk;
  auto by_tap = trial(tap, kLabelTap, by_tap_chunk);
  if (by_tap) {
    TLOG_INFO(kTarget, "Tap description validation passed");
    return accept(tap, std::move(*by_tap_chunk));
  }
  TLOG_WARN(kTarget, "Tap description validation failed: " + by_tap.error().debug());
  TLOG_ERROR(kTarget, fmt::format("Both aggregate and tap descriptions failed validation: {}, {}, trying to guess",
                                  by_aggregate.error().debug(), by_tap.error().debug()));

  AudioStreamDescription guessed = aggregate;
  auto guess = correct_stream_description(guessed, p2.data.size(), p2.time, p1.time);
  if (!guess) {
    TLOG_ERROR(kTarget, "Failed to guess stream description - all validation methods failed",
               {{"error_type", "all_validation_methods_failed"},
                {"aggregate_validation", by_aggregate.error().message()},
                {"tap_validation", by_tap.error().message()},
                {"guess_error", guess.error().message()}});
    fall_back(aggregate, by_aggregate_chunk);
    return Error("All validation methods failed");
  }
  TLOG_INFO(kTarget, fmt::format("Successfully guessed stream description: sample_rate={}, channels={}", guess->first,
                                 guess->second));
  std::optional<AudioChunk> by_guess_chunk;
  if (auto by_guess = trial(guessed, kLabelGuessed, by_guess_chunk); !by_guess) {
    fall_back(guessed, by_guess_chunk);
    return by_guess.error();
  }
  TLOG_INFO(kTarget, "Initialization complete with guessed stream description");
  return accept(guessed, std::move(*by_guess_chunk));
}

void SystemRecorder::stop() {
  if (!running_->load()) return;
  TLOG_INFO(kTarget, "Stopping system recorder");
  recorder_cleanup();
  running_->store(false);
  (void)callback_context_->send(std::nullopt);
  TLOG_INFO(kTarget, "System recorder stopped");
}

SystemRecorder::~SystemRecorder() {
  TLOG_INFO(kTarget, "Dropping recorder");
  // The module is cleaned up first: once that returns no delivery can reach
  // the context released below.
  recorder_cleanup();
  running_->store(false);
  (void)callback_context_->send(std::nullopt);
  TLOG_INFO(kTarget, "Recorder stopped");
  warn_non_finite(kTarget, "System audio", non_finite_);
  callback_context_.reset();
  tap_receiver_.reset();
  running_.reset();
  module_guard_.reset();
}

// ---- start ----

Result<std::unique_ptr<SystemRecorder>> system_recorder_new() {
  log::Span span(kTarget, "system_recorder_new");
  TLOG_INFO(kTarget, "Initializing system recorder...");
  return SystemRecorder::start(SYSTEM_RECORDER_LOCK.lock());
}

Result<std::unique_ptr<SystemRecorder>> system_recorder_new(SystemRecorderLock::Guard held) {
  log::Span span(kTarget, "system_recorder_new");
  TLOG_INFO(kTarget, "Initializing system recorder...");
  return SystemRecorder::start(std::move(held));
}

Result<std::unique_ptr<SystemRecorder>> SystemRecorder::start(SystemRecorderLock::Guard guard) {
  if (!recorder_init()) {
    std::string text = take_module_error();
    TLOG_ERROR(kTarget, "Failed to initialize system recorder",
               {{"error_type", "recorder_init_failed"}, {"error_message", text}});
    return fail("Failed to initialize system recorder: " + text);
  }

  auto [tx, rx] = channel<TapItem>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto context = std::make_unique<Sender<TapItem>>(std::move(tx));

  TLOG_INFO(kTarget, "Setting system audio callback");
  recorder_set_callback(&tap_event_callback, context.get());

  TLOG_INFO(kTarget, "Playing white noise");
  auto noise = spawn_thread("", [flag = running] { return white_noise_thread_run(flag, WHITE_NOISE_MAX_MS); });
  // The noise only helps the tap start; the recording goes on without it.
  if (noise) noise->detach();
  else TLOG_ERROR(kTarget, "Failed to spawn white noise thread: " + noise.error());

  if (!recorder_start()) {
    std::string text = take_module_error();
    TLOG_ERROR(kTarget, "Failed to start system recorder",
               {{"error_type", "recorder_start_failed"}, {"error_message", text}});
    // The module must not keep a context that is about to be released.
    system_tap::forget_callback();
    context.reset();
    running.reset();
    rx.reset();
    return fail("Failed to start system recorder: " + text);
  }

  TLOG_INFO(kTarget, "System recorder started successfully, stream description will be initialized lazily");
  auto rec = std::unique_ptr<SystemRecorder>(new SystemRecorder(std::move(guard)));
  rec->tap_receiver_ = std::move(rx);
  rec->callback_context_ = std::move(context);
  rec->running_ = std::move(running);
  return rec;
}

// ---- white noise ----

Result<void> white_noise_thread_run(std::shared_ptr<std::atomic<bool>> running, std::uint64_t max_ms) {
  const std::uint64_t start = monotonic_now_ns();
  auto stream = play_white_noise(max_ms);
  if (!stream) return fail(stream.error());
  TLOG_INFO(kTarget, "White noise stream started");
  if (auto r = (*stream)->play(); !r) return fail(r.error());
  while (running->load()) {
    if ((monotonic_now_ns() - start) / 1'000'000 >= max_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TLOG_INFO(kTarget, "White noise stream stopped");
  stream->reset();
  return {};
}

}  // namespace tarvex
