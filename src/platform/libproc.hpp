#pragma once
// libproc stand-in: the scene's processes (docs/scene.md, "processes") and
// this process itself.
#include <cstdint>
#include <sys/types.h>

namespace tarvex::platform {

inline constexpr std::uint32_t PROC_ALL_PIDS = 1;
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int MAXCOMLEN = 16;
inline constexpr int PROC_PIDPATHINFO_MAXSIZE = 4096;

struct proc_bsdinfo {
  std::uint32_t pbi_flags;
  std::uint32_t pbi_status;
  std::uint32_t pbi_xstatus;
  std::uint32_t pbi_pid;
  std::uint32_t pbi_ppid;
  std::uint32_t pbi_uid;
  std::uint32_t pbi_gid;
  std::uint32_t pbi_ruid;
  std::uint32_t pbi_rgid;
  std::uint32_t pbi_svuid;
  std::uint32_t pbi_svgid;
  std::uint32_t rfu_1;
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];
  std::uint32_t pbi_nfiles;
  std::uint32_t pbi_pgid;
  std::uint32_t pbi_pjobc;
  std::uint32_t e_tdev;
  std::uint32_t e_tpgid;
  std::int32_t pbi_nice;
  std::uint64_t pbi_start_tvsec;
  std::uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136);

// With PROC_ALL_PIDS: the pids (this process's and the scene's libproc
// processes, in scene order) as 32-bit values; returns the bytes written, or
// with a null buffer the bytes needed. -1 for another type or a scene fault.
int proc_listpids(std::uint32_t type, std::uint32_t typeinfo, void* buffer, int buffer_size);
// PROC_PIDTBSDINFO: fills one proc_bsdinfo and returns its size; 0 when the
// process is unknown, the buffer too small, another flavour, or a fault.
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size);
// Copies the name (truncated to fit, NUL-terminated) and returns its length;
// 0 when the process is unknown or for a fault.
int proc_name(int pid, void* buffer, std::uint32_t buffer_size);

}  // namespace tarvex::platform
