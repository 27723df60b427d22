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

}  // namespace tarvex
