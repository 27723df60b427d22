#include "rpc/files_in_use.hpp"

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

}  // namespace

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
