#pragma once
// The audio worker thread: writes the mono mix of each recording step to the
// output file and the two unprocessed tracks to the checkpoint's stereo FLAC.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.hpp"
#include "codec/writer.hpp"

namespace tarvex {

// One 128 ms step of a recording at 16 kHz (normally 2048 samples per list).
struct AudioWorkerMessage {
  std::vector<std::int16_t> mic_samples;      // after echo cancellation and noise suppression
  std::vector<std::int16_t> sys_samples;      // after noise suppression
  std::vector<std::int16_t> mic_raw_samples;  // before model processing
  std::vector<std::int16_t> sys_raw_samples;  // before model processing
};

// Runs until the channel is closed and empty. On the first error it releases
// the writers, logs "Audio worker failed, exiting..." and aborts the thread
// with "Audio worker failed: <error>". Either path is absent for no file.
void audio_worker_run(Receiver<AudioWorkerMessage> receiver, std::optional<std::string> output_path,
                      std::optional<std::string> checkpoint_path);

// As many samples as the longer list; a missing sample counts as 0. Sums that
// leave the 16-bit range saturate (wrapping would put full-scale clicks in the file).
void mix_tracks(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::vector<std::int16_t>& out);

// Left/right frames for as many frames as the shorter list has.
void interleave_tracks(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                       std::vector<std::int16_t>& out);

namespace detail {
// audio_worker_run with the output writer made by `create_output` (tests).
void audio_worker_run_with(Receiver<AudioWorkerMessage> receiver,
                           const std::function<Result<std::unique_ptr<AudioWriter>>()>& create_output,
                           const std::optional<std::string>& checkpoint_path);
}  // namespace detail

}  // namespace tarvex
