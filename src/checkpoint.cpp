#include "checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/writer.hpp"
#include "logging.hpp"
#include "os_io.hpp"
#include "utf8.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of the step that failed. Parents are made only when the
// folder itself cannot be, so a folder that exists is never touched.
int create_dir_all(const fs::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_dir(p) ? 0 : err;
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int r = create_dir_all(parent); r != 0) return r;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_dir(p) ? 0 : err;
}

Error os_error(int err, std::string message) { return Error(os_error_text(err)).context(std::move(message)); }

// Writes and closes; the first failure's errno, or 0.
int write_and_close(int fd, const std::string& text) {
  int err = write_all(fd, text.data(), text.size());
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

const char* kind_name(CheckpointError::Kind k) {
  return k == CheckpointError::Kind::FolderMissing ? "FolderMissing" : "AudioMissing";
}

}  // namespace

CheckpointPaths checkpoint_file_names(std::string_view folder) {
  fs::path f{std::string(folder)};
  return {f, f / "metadata.json", f / "audio.flac", f / "meeting_analysis.json"};
}

std::string CheckpointError::display() const {
  const std::string folder = path_to_string_lossy(folder_);
  if (kind_ == Kind::FolderMissing) return "Checkpoint folder does not exist: " + folder;
  return "audio.flac not found in checkpoint folder: " + folder;
}

std::string CheckpointError::debug() const {
  return std::string(kind_name(kind_)) + " { folder: " + log::debug_quote(path_to_string_lossy(folder_)) + " }";
}

std::string CheckpointError::debug_alternate() const {
  return std::string(kind_name(kind_)) + " {\n    folder: " + log::debug_quote(path_to_string_lossy(folder_)) + ",\n}";
}

Result<> create_checkpoint_folder(const fs::path& folder) {
  if (int err = create_dir_all(folder); err != 0)
    return std::unexpected(os_error(err, "Failed to create checkpoint folder: " + path_to_string_lossy(folder)));
  return {};
}

std::string checkpoint_metadata_text(const CheckpointMetadata& m) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"session_id\": ";
  json::append_string(out, m.session_id);
  out += ",\n  \"start_timestamp\": " + std::to_string(m.start_timestamp);
  out += ",\n  \"num_bands\": " + std::to_string(m.num_bands);
  out += "\n}";
  return out;
}

Result<> write_checkpoint_metadata(const fs::path& metadata_path, const CheckpointMetadata& metadata) {
  const std::string text = checkpoint_metadata_text(metadata);
  const std::string failure = "Failed to write metadata file: " + path_to_string_lossy(metadata_path);
  int fd = ::open(metadata_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno, failure));
  if (int err = write_and_close(fd, text); err != 0) return std::unexpected(os_error(err, failure));
  return {};
}

Result<> append_meeting_analysis(const fs::path& analysis_path, const MeetingAnalysis& analysis) {
  std::string line = meeting_analysis_json(analysis);
  line += '\n';
  const std::string path = path_to_string_lossy(analysis_path);
  int fd = ::open(analysis_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno, "Failed to open meeting_analysis file: " + path));
  // The whole line in one buffer: with O_APPEND, sessions sharing the folder append whole lines.
  if (int err = write_and_close(fd, line); err != 0)
    return std::unexpected(os_error(err, "Failed to write to meeting_analysis file: " + path));
  return {};
}

std::string path_to_string_lossy(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace tarvex
