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

// Runs until the channel is closed and empty. A file whose writer fails (to be
// created, to write, to finish) is logged at once as an ERROR with its path and
// the reason, left whole as far as the disk holds it, and given up; the other
// file goes on. When every file there is has failed the worker logs "Audio
// worker failed, exiting..." and ends at once; otherwise it completes the
// files still open at the end. Either way a failure aborts the thread with
// "Audio worker failed: " and what failed, with its path ("Failed to write
// checkpoint audio <path>: <reason>", several joined by "; "). Either path is
// absent for no file.
void audio_worker_run(Receiver<AudioWorkerMessage> receiver, std::optional<std::string> output_path,
                      std::optional<std::string> checkpoint_path);

// As many samples as the longer list; a missing sample counts as 0. Sums that
// leave the 16-bit range saturate (wrapping would put full-scale clicks in the file).
void mix_tracks(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::vector<std::int16_t>& out);

// Left/right frames for as many frames as the shorter list has.
void interleave_tracks(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                       std::vector<std::int16_t>& out);

namespace detail {
// audio_worker_run with the output writer made by `create_output` (tests);
// `output_path` names it, and absent means there is no output file.
void audio_worker_run_with(Receiver<AudioWorkerMessage> receiver, const std::optional<std::string>& output_path,
                           const std::function<Result<std::unique_ptr<AudioWriter>>()>& create_output,
                           const std::optional<std::string>& checkpoint_path);
}  // namespace detail

}  // namespace tarvex
