#pragma once
// A small tmpfs the test mounts on a folder of its own and unmounts when it
// ends: a disk that fills up after a few kilobytes, or one that is read-only
// even for root (which ignores the permission bits). Mounting needs the right
// to mount; without it the test skips with the reason.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvex::testkit {

class SmallTmpfs {
 public:
  // `size_kib` of room at `folder` (created when missing).
  SmallTmpfs(const std::filesystem::path& folder, unsigned size_kib, bool read_only = false) : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string options = "size=" + std::to_string(size_kib) + "k,mode=0777";
    if (::mount("tarvex-test", folder_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      refusal_ = "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) +
                 "): this test needs the right to mount file systems";
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Why it could not be mounted; nullopt once mounted.
  const std::optional<std::string>& refusal() const { return refusal_; }
  std::string file(const std::string& name) const { return (folder_ / name).string(); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::optional<std::string> refusal_;
};

}  // namespace tarvex::testkit
