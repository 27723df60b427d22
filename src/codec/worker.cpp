#include "codec/worker.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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

namespace {

// One of the worker's two files. A file that fails is logged at once and
// left behind; the other goes on.
struct WorkerFile {
  const char* what;  // "audio output", "checkpoint audio"
  std::optional<std::string> path;
  std::unique_ptr<AudioWriter> writer;  // none once failed
  bool failed = false;

  bool open() const { return writer != nullptr; }
};

class AudioWorker {
 public:
  AudioWorker(const std::optional<std::string>& output_path, const std::optional<std::string>& checkpoint_path)
      : output_{"audio output", output_path, nullptr}, checkpoint_{"checkpoint audio", checkpoint_path, nullptr} {}

  void run(Receiver<AudioWorkerMessage>& receiver,
           const std::function<Result<std::unique_ptr<AudioWriter>>()>& create_output) {
    using Clock = std::chrono::steady_clock;
    if (auto out = create_output()) output_.writer = std::move(*out);
    else if (file_failed(output_, "create", out.error())) return;
    if (auto ckpt = create_checkpoint_writer(checkpoint_.path)) checkpoint_.writer = std::move(*ckpt);
    else if (file_failed(checkpoint_, "create", ckpt.error())) return;

    std::vector<std::int16_t> mix;
    std::vector<std::int16_t> stereo;
    auto last_finish = Clock::now();
    for (;;) {
      auto [status, message] = receiver.recv_deadline(last_finish + kFinishInterval);
      if (status == RecvStatus::Timeout) {
        if (!finish_output()) return;
        last_finish = Clock::now();
        continue;
      }
      if (status != RecvStatus::Value) break;
      if (output_.open()) {
        mix_tracks(message->mic_samples, message->sys_samples, mix);
        if (auto r = output_.writer->write_samples(mix); !r && file_failed(output_, "write", r.error())) return;
      }
      if (checkpoint_.open()) {
        interleave_tracks(message->mic_raw_samples, message->sys_raw_samples, stereo);
        // The checkpoint's FLAC writer takes interleaved stereo frames.
        if (auto r = checkpoint_.writer->write_samples(stereo); !r && file_failed(checkpoint_, "write", r.error()))
          return;
      }
      if (Clock::now() - last_finish >= kFinishInterval) {
        if (!finish_output()) return;
        last_finish = Clock::now();
      }
    }
    if (!finish_output()) return;
    TLOG_INFO(kTarget, "Finalizing all audio writers");
    // Both files are completed even when the first cannot be.
    for (WorkerFile* f : {&checkpoint_, &output_}) {
      if (!f->open()) continue;
      if (auto r = f->writer->close(); !r && file_failed(*f, "write", r.error())) return;
      f->writer.reset();
    }
  }

  // Every failure so far, in the order they came; empty when all went well.
  const std::string& failures() const { return failures_; }
  bool gave_up() const { return gave_up_; }

 private:
  bool finish_output() {
    if (!output_.open()) return true;
    if (auto r = output_.writer->finish(); !r) return !file_failed(output_, "write", r.error());
    return true;
  }

  // Logs the failure and drops the file's writer, which has already made
  // what the disk holds of it a whole file. True when the worker has no file
  // left to write and must end.
  bool file_failed(WorkerFile& f, const char* verb, const Error& e) {
    f.failed = true;
    f.writer.reset();
    const std::string path = f.path.value_or("");
    TLOG_ERROR(kTarget, fmt::format("Failed to {} {}", verb, f.what),
               {{"path", path}, {"error", log::display(e.message())}, {"error_type", "audio_worker_failed"}});
    if (!failures_.empty()) failures_ += "; ";
    failures_ += fmt::format("Failed to {} {} {}: {}", verb, f.what, path, e.message());
    gave_up_ = (output_.failed || !output_.path) && (checkpoint_.failed || !checkpoint_.path);
    return gave_up_;
  }

  WorkerFile output_;
  WorkerFile checkpoint_;
  std::string failures_;
  bool gave_up_ = false;
};

}  // namespace

void detail::audio_worker_run_with(Receiver<AudioWorkerMessage> receiver, const std::optional<std::string>& output_path,
                                   const std::function<Result<std::unique_ptr<AudioWriter>>()>& create_output,
                                   const std::optional<std::string>& checkpoint_path) {
  AudioWorker worker(output_path, checkpoint_path);
  worker.run(receiver, create_output);
  if (worker.failures().empty()) return;
  const std::string text = worker.failures();
  if (worker.gave_up()) {
    // Every file has failed: nothing more is read, and the session ends now.
    TLOG_ERROR(kTarget, "Audio worker failed, exiting...",
               {{"error", log::display(text)}, {"error_type", "audio_worker_failed"}});
    flush_telemetry();
  }
  abort_thread("Audio worker failed: " + text);
}

void audio_worker_run(Receiver<AudioWorkerMessage> receiver, std::optional<std::string> output_path,
                      std::optional<std::string> checkpoint_path) {
  detail::audio_worker_run_with(
      std::move(receiver), output_path, [&] { return create_audio_writer(output_path); }, checkpoint_path);
}

}  // namespace tarvex
