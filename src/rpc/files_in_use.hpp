#pragma once
// The audio files and checkpoint folders the running sessions write. Two
// sessions writing one file (or a session writing its own checkpoint audio
// twice) would cut each other's file short, so a session that would do so is
// refused before it starts anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "result.hpp"

namespace tarvex {

struct FileClaim {
  std::string session_id{};
  std::optional<std::filesystem::path> checkpoint_folder{};
  std::optional<std::filesystem::path> audio_output{};
  std::optional<std::filesystem::path> audio_input{};  // read by the session itself
};

// Held while the session writes its files; released when destroyed.
class FileLease {
 public:
  explicit FileLease(std::uint64_t id) : id_(id) {}
  FileLease(FileLease&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  FileLease& operator=(FileLease&&) = delete;
  ~FileLease();

 private:
  std::optional<std::uint64_t> id_;
};

// One spelling per file: symbolic links, "." and ".." resolved as far as the
// path exists.
std::filesystem::path file_identity(const std::string& path);

// The claim's files, or why another running session's files forbid them.
Result<FileLease> claim_files(FileClaim claim);

// Refuses files a writer would hang on or cannot complete: an audio output,
// or a checkpoint folder's metadata.json or audio.flac, that exists and is a
// FIFO (its open waits for a reader, and no seek can finish its header), a
// socket or a block device, or an audio output that is a directory; and a
// path holding a NUL character,
// which the system would cut short to name another file. Regular files and
// character devices (/dev/null as a sink) are accepted.
Result<> check_output_files(const std::optional<std::string>& audio_output,
                            const std::optional<std::string>& checkpoint_folder);

}  // namespace tarvex
