#pragma once
// The checkpoint folder a recording leaves for a later replay: metadata.json
// (the session's metadata), audio.flac (the aligned, unprocessed tracks; the
// audio worker writes it) and meeting_analysis.json (one analysis per line);
// its writers, and the readers a replay plays it back with.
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
  std::filesystem::path metadata_path;  // folder/metadata.json
  std::filesystem::path audio_path;     // folder/audio.flac
  std::filesystem::path analysis_path;  // folder/meeting_analysis.json
  bool operator==(const CheckpointPaths&) const = default;
};

CheckpointPaths checkpoint_file_names(std::string_view folder);

struct CheckpointMetadata {
  std::string session_id;
  std::uint64_t start_timestamp = 0;  // the session's monotonic clock reading (ns), not a wall-clock time
  std::uint64_t num_bands = 0;
  bool operator==(const CheckpointMetadata&) const = default;
};

// What a replay reports for a folder it cannot play.
class CheckpointError {
 public:
  enum class Kind { FolderMissing, AudioMissing };

  static CheckpointError folder_missing(std::filesystem::path folder) { return {Kind::FolderMissing, std::move(folder)}; }
  static CheckpointError audio_missing(std::filesystem::path folder) { return {Kind::AudioMissing, std::move(folder)}; }

  Kind kind() const { return kind_; }
  const std::filesystem::path& folder() const { return folder_; }

  // "Checkpoint folder does not exist: <folder>" / "audio.flac not found in checkpoint folder: <folder>"
  std::string display() const;
  // `FolderMissing { folder: "<folder>" }`
  std::string debug() const;
  // The same with the field on its own indented line.
  std::string debug_alternate() const;
  // An error with the display text that carries this value through every
  // context added around it (Error::find_typed).
  Error to_error() const { return Error::typed(*this, display()); }

  bool operator==(const CheckpointError&) const = default;

 private:
  CheckpointError(Kind kind, std::filesystem::path folder) : kind_(kind), folder_(std::move(folder)) {}
  Kind kind_;
  std::filesystem::path folder_;
};

// Creates the folder and every missing parent (mode 0777 before the umask);
// an existing folder is success.
Result<> create_checkpoint_folder(const std::filesystem::path& folder);

// The exact text of metadata.json: pretty JSON, two-space indent, no newline
// after the closing brace.
std::string checkpoint_metadata_text(const CheckpointMetadata& metadata);

// Creates or truncates the file (mode 0666 before the umask) and writes the text.
Result<> write_checkpoint_metadata(const std::filesystem::path& metadata_path, const CheckpointMetadata& metadata);

// Appends the analysis as one compact JSON line, creating the file when missing.
Result<> append_meeting_analysis(const std::filesystem::path& analysis_path, const MeetingAnalysis& analysis);

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_to_string_lossy(const std::filesystem::path& path);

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
