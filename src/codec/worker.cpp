#include "codec/worker.hpp"

#include <algorithm>
#include <chrono>

#include "codec/flac.hpp"
#include "codec/sink.hpp"
#include "logging.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {

constexpr std::string_view kTarget = "tarvex_recorder::codec::worker";
constexpr auto kFinishInterval = std::chrono::seconds(1);

Result<std::unique_ptr<FlacWriter>> create_checkpoint_writer(const std::optional<std::string>& path) {
  auto sink = open_output_sink(path);
  if (!sink) return std::unexpected(sink.error());
  return FlacWriter::create(std::move(*sink), 2);
}

}  // namespace

void mix_tracks(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::vector<std::int16_t>& out) {
  std::size_t n = std::max(a.size(), b.size());
  out.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    int sum = (j < a.size() ? a[j] : 0) + (j < b.size() ? b[j] : 0);
    out[j] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
  }
}

void interleave_tracks(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                       std::vector<std::int16_t>& out) {
  std::size_t frames = std::min(left.size(), right.size());
  out.resize(2 * frames);
  for (std::size_t j = 0; j < frames; ++j) {
    out[2 * j] = left[j];
    out[2 * j + 1] = right[j];
  }
}

void detail::audio_worker_run_with(Receiver<AudioWorkerMessage> receiver,
                                   const std::function<Result<std::unique_ptr<AudioWriter>>()>& create_output,
                                   const std::optional<std::string>& checkpoint_path) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<AudioWriter> output;
  std::unique_ptr<FlacWriter> checkpoint;

  auto run = [&]() -> Result<void> {
    auto out = create_output();
    if (!out) return std::unexpected(out.error());
    output = std::move(*out);
    auto ckpt = create_checkpoint_writer(checkpoint_path);
    if (!ckpt) return std::unexpected(ckpt.error());
    checkpoint = std::move(*ckpt);

    std::vector<std::int16_t> mix;
    std::vector<std::int16_t> stereo;
    auto last_finish = Clock::now();
    for (;;) {
      auto [status, message] = receiver.recv_deadline(last_finish + kFinishInterval);
      if (status == RecvStatus::Timeout) {
        if (auto r = output->finish(); !r) return r;
        last_finish = Clock::now();
        continue;
      }
      if (status != RecvStatus::Value) break;
      mix_tracks(message->mic_samples, message->sys_samples, mix);
      if (auto r = output->write_samples(mix); !r) return r;
      interleave_tracks(message->mic_raw_samples, message->sys_raw_samples, stereo);
      if (auto r = checkpoint->write_frames(stereo); !r) return r;
      if (Clock::now() - last_finish >= kFinishInterval) {
        if (auto r = output->finish(); !r) return r;
        last_finish = Clock::now();
      }
    }
    return output->finish();
  };

  auto result = run();
  if (result) {
    TLOG_INFO(kTarget, "Finalizing all audio writers");
    // Both files are completed even when the first cannot be.
    auto checkpoint_closed = checkpoint->close();
    auto output_closed = output->close();
    result = !checkpoint_closed ? checkpoint_closed : output_closed;
  }
  if (result) {
    checkpoint.reset();
    output.reset();
    return;
  }
  checkpoint.reset();
  output.reset();
  const std::string& text = result.error().message();
  TLOG_ERROR(kTarget, "Audio worker failed, exiting...",
             {{"error", log::display(text)}, {"error_type", "audio_worker_failed"}});
  flush_telemetry();
  abort_thread("Audio worker failed: " + text);
}

void audio_worker_run(Receiver<AudioWorkerMessage> receiver, std::optional<std::string> output_path,
                      std::optional<std::string> checkpoint_path) {
  detail::audio_worker_run_with(
      std::move(receiver), [&] { return create_audio_writer(output_path); }, checkpoint_path);
}

}  // namespace tarvex
