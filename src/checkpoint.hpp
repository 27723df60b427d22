#pragma once
// The checkpoint folder: its file names, its typed error, and the readers a
// replay uses to play it back (folder checks, the FLAC header check,
// metadata.json and the lines of meeting_analysis.json).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "meeting_analyzer/types.hpp"
#include "result.hpp"

namespace tarvex {

struct CheckpointPaths {
  std::filesystem::path folder;
  std::filesystem::path metadata_path;  // metadata.json
  std::filesystem::path audio_path;     // audio.flac
  std::filesystem::path analysis_path;  // meeting_analysis.json
};

CheckpointPaths checkpoint_file_names(const std::string& folder);

// A folder or its audio that is not there; both carry the folder path.
struct CheckpointError {
  enum class Kind { FolderMissing, AudioMissing };
  Kind kind = Kind::FolderMissing;
  std::filesystem::path folder;

  // "Checkpoint folder does not exist: <folder>",
  // "audio.flac not found in checkpoint folder: <folder>".
  std::string text() const;
  bool operator==(const CheckpointError&) const = default;
};

// The error whose display text is the checkpoint error's and that carries it.
Error checkpoint_error(CheckpointError e);

struct CheckpointMetadata {
  std::string session_id;
  std::uint64_t start_timestamp = 0;
  std::uint64_t num_bands = 0;
  bool operator==(const CheckpointMetadata&) const = default;
};

// ---- reading a checkpoint back ----

// The folder, then audio.flac, each looked up; what cannot be looked up is
// missing.
Result<void> check_checkpoint_folder(const CheckpointPaths& paths);

struct FlacStreamInfo {
  unsigned channels = 0;
  unsigned sample_rate = 0;
  unsigned bits_per_sample = 0;
};

// Reads audio.flac's stream header and requires 2 channels; an unexpected
// rate or sample size is only logged (WARN), the syncer converts the rate.
Result<FlacStreamInfo> validate_checkpoint_audio(const std::filesystem::path& audio_path);

// The object form (session_id, start_timestamp, num_bands, all required) or
// the array form; a repeated key and trailing text are refused. Errors name
// "struct CheckpointMetadata".
std::expected<CheckpointMetadata, json::ParseError> parse_checkpoint_metadata(std::string_view text);

// Reads and parses metadata.json; errors "Failed to read metadata file: <path>"
// and "Failed to deserialize checkpoint metadata", each with its cause.
Result<CheckpointMetadata> load_checkpoint_metadata(const std::filesystem::path& metadata_path);

// The non-blank lines of a JSON-lines text, in order: lines end at "\n", a
// "\r" before it is dropped, a last line without "\n" counts.
std::vector<std::string_view> split_json_lines(std::string_view text);

// One stored analysis: `attendees` required, the texts optional (null or
// absent), unknown keys skipped, object or array forms.
std::expected<MeetingAnalysis, json::ParseError> parse_meeting_analysis(std::string_view text);

}  // namespace tarvex
