#include "platform/libproc.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/faults.hpp"
#include "platform/scene.hpp"

namespace tarvex::platform {
namespace {

struct ProcessInfo {
  std::int32_t pid;
  std::int32_t ppid;
  std::string name;
  std::string comm;
};

std::string own_name() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tarvex-recorder") : exe.filename().string();
}

std::optional<ProcessInfo> find(std::int32_t pid) {
  if (pid == ::getpid()) {
    std::string name = own_name();
    return ProcessInfo{pid, static_cast<std::int32_t>(::getppid()), name, name.substr(0, MAXCOMLEN - 1)};
  }
  auto scene = active_scene();
  const SceneProcess* p = scene->find_process(pid);
  if (!p || !p->libproc) return std::nullopt;
  return ProcessInfo{p->pid, p->ppid, p->name, p->comm};
}

}  // namespace

int proc_listpids(std::uint32_t type, std::uint32_t, void* buffer, int buffer_size) {
  if (type != PROC_ALL_PIDS || platform_fault("proc_listpids")) return -1;
  std::vector<std::int32_t> pids{static_cast<std::int32_t>(::getpid())};
  auto scene = active_scene();
  for (const auto& p : scene->processes)
    if (p.libproc && p.pid != pids.front()) pids.push_back(p.pid);
  const int needed = static_cast<int>(pids.size() * sizeof(std::int32_t));
  if (!buffer) return needed;
  const int n = std::min(needed, std::max(buffer_size, 0)) / static_cast<int>(sizeof(std::int32_t));
  std::memcpy(buffer, pids.data(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
  return n * static_cast<int>(sizeof(std::int32_t));
}

int proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int buffer_size) {
  if (flavor != PROC_PIDTBSDINFO || !buffer || buffer_size < static_cast<int>(sizeof(proc_bsdinfo))) return 0;
  if (platform_fault("proc_pidinfo", {.pid = pid})) return 0;
  auto p = find(pid);
  if (!p) return 0;
  proc_bsdinfo info{};
  info.pbi_pid = static_cast<std::uint32_t>(p->pid);
  info.pbi_ppid = static_cast<std::uint32_t>(p->ppid);
  std::memcpy(info.pbi_comm, p->comm.data(), std::min<std::size_t>(p->comm.size(), MAXCOMLEN - 1));
  std::memcpy(info.pbi_name, p->name.data(), std::min<std::size_t>(p->name.size(), 2 * MAXCOMLEN - 1));
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}

int proc_name(int pid, void* buffer, std::uint32_t buffer_size) {
  if (!buffer || buffer_size == 0 || platform_fault("proc_name", {.pid = pid})) return 0;
  auto p = find(pid);
  if (!p) return 0;
  const std::size_t n = std::min<std::size_t>(p->name.size(), buffer_size - 1);
  std::memcpy(buffer, p->name.data(), n);
  static_cast<char*>(buffer)[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace tarvex::platform
