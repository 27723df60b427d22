#include "rpc/files_in_use.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checkpoint.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> checkpoint_audio(const FileClaim& c) {
  if (!c.checkpoint_folder) return std::nullopt;
  return *c.checkpoint_folder / "audio.flac";
}

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, FileClaim>> claims;
  std::uint64_t next_id = 0;
};

Registry& registry() {
  // Never destroyed: a session thread may still end while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// What a path that exists is, when a writer could hang on it or would write
// over something that is not a file. Character devices open at once and
// take the writes (/dev/null as a sink, /dev/full as a full disk).
// A directory is refused only where asked: the checkpoint's files fail on one
// at their open, costing that file alone while the recording goes on.
std::optional<std::string_view> unwritable_kind(const std::string& path, bool refuse_directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // absent: the writer creates it, or reports why not
  if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode) && !refuse_directory) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "a special file";
}

Result<> check_output_file(std::string_view what, const std::string& path, bool refuse_directory) {
  if (path.find('\0') != std::string::npos)
    return fail(fmt::format("{} {} holds a NUL character", what, path_to_string_lossy(path)));
  if (auto kind = unwritable_kind(path, refuse_directory))
    return fail(fmt::format("{} {} is {}, not a regular file", what, path_to_string_lossy(path), *kind));
  return {};
}

}  // namespace

Result<> check_output_files(const std::optional<std::string>& audio_output,
                            const std::optional<std::string>& checkpoint_folder) {
  if (audio_output)
    if (auto r = check_output_file("Audio output", *audio_output, true); !r) return r;
  if (checkpoint_folder) {
    if (checkpoint_folder->find('\0') != std::string::npos)
      return fail(fmt::format("Checkpoint folder {} holds a NUL character", path_to_string_lossy(*checkpoint_folder)));
    const CheckpointPaths paths = checkpoint_file_names(*checkpoint_folder);
    for (const auto& file : {paths.metadata_path, paths.audio_path})
      if (auto r = check_output_file("Checkpoint file", file.string(), false); !r) return r;
  }
  return {};
}

FileLease::~FileLease() {
  if (!id_) return;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::erase_if(r.claims, [id = *id_](const auto& e) { return e.first == id; });
}

fs::path file_identity(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::absolute(fs::path(path), ec).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p;
}

Result<FileLease> claim_files(FileClaim c) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  const auto own_audio = checkpoint_audio(c);
  if (c.audio_output && c.audio_output == own_audio)
    return fail(fmt::format("Audio output {} is the checkpoint audio of this session", path_to_string_lossy(*c.audio_output)));
  // The writer starts by emptying its file, while the input may still be read.
  if (c.audio_output && c.audio_output == c.audio_input)
    return fail(fmt::format("Audio output {} is the audio input of this session", path_to_string_lossy(*c.audio_output)));
  for (const auto& [id, other] : r.claims) {
    if (c.checkpoint_folder && c.checkpoint_folder == other.checkpoint_folder)
      return fail(fmt::format("Checkpoint folder {} is in use by session {}", path_to_string_lossy(*c.checkpoint_folder),
                              other.session_id));
    for (const auto& mine : {c.audio_output, own_audio})
      for (const auto& theirs : {other.audio_output, checkpoint_audio(other)})
        if (mine && mine == theirs)
          return fail(fmt::format("Audio file {} is being written by session {}", path_to_string_lossy(*mine),
                                  other.session_id));
  }
  const std::uint64_t id = r.next_id++;
  r.claims.emplace_back(id, std::move(c));
  return FileLease(id);
}

}  // namespace tarvex
