#pragma once
// Checkpoint folders as a recording leaves them, for the replay tests: two
// tracks of espeak-ng speech in audio.flac, metadata.json and the lines of
// meeting_analysis.json.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rpc/samples.hpp"
#include "support/flac.hpp"
#include "support/speech.hpp"

namespace tarvex::testkit {

// `seconds` of speech per track at `rate`, interleaved as 16-bit frames:
// channel 0 (microphone) and channel 1 (system) speak different sentences.
inline std::vector<std::int32_t> speech_frames(double seconds, std::uint32_t rate) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  auto speak = [&](const std::string& text) { return espeak_speech(text, "en-us", rate); };
  const std::vector<float> mic = joined_sentences(n, rate / 5, 0, speak);
  const std::vector<float> sys = joined_sentences(n, rate / 5, 2, speak);
  const std::vector<std::int16_t> mic16 = samples_to_i16(mic);
  const std::vector<std::int16_t> sys16 = samples_to_i16(sys);
  std::vector<std::int32_t> out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = mic16[i];
    out[2 * i + 1] = sys16[i];
  }
  return out;
}

inline void write_file_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string metadata_text(const std::string& session_id, std::uint64_t start, std::uint64_t num_bands) {
  return "{\n  \"session_id\": \"" + session_id + "\",\n  \"start_timestamp\": " + std::to_string(start) +
         ",\n  \"num_bands\": " + std::to_string(num_bands) + "\n}";
}

// A folder with metadata.json and audio.flac (16 kHz stereo speech through the
// audio worker's writer); `analysis_lines`, when given, become
// meeting_analysis.json, one per line.
inline void write_checkpoint_folder(const std::filesystem::path& folder, double seconds,
                                    const std::vector<std::string>& analysis_lines = {},
                                    std::uint64_t metadata_bands = 4) {
  std::filesystem::create_directories(folder);
  write_file_text(folder / "metadata.json", metadata_text("recorded", 42, metadata_bands));
  worker_encode((folder / "audio.flac").string(), speech_frames(seconds, 16000));
  if (analysis_lines.empty()) return;
  std::string text;
  for (const auto& l : analysis_lines) text += l + "\n";
  write_file_text(folder / "meeting_analysis.json", text);
}

}  // namespace tarvex::testkit
