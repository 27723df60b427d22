#include "recorder_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "logging.hpp"
#include "runtime.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kServerTarget = "tarvex_recorder::rpc::server";

void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nfd = open("/dev/null", O_RDWR);
    if (nfd < 0) std::abort();
    if (nfd != fd) {
      if (dup2(nfd, fd) < 0) std::abort();
      close(nfd);
    }
  }
}
}  // namespace

void recorder_main() {
  std::optional<std::string> level;
  if (const char* v = std::getenv("TARVEX_RECORDER_LOG_LEVEL"); v && is_valid_utf8(v)) level = v;
  init_telemetry(level);
  if (auto r = init_app_runtime(); !r) abort_thread("Failed to initialize application runtime: " + r.error().message());
  TLOG_INFO(kServerTarget, "Starting RPC mode - waiting for Start/Replay events...");
}

int process_main(int, char**) {
  reopen_closed_std_streams();
  signal(SIGPIPE, SIG_IGN);
  return run_main_thread([] {
    recorder_main();
    return 0;
  });
}

}  // namespace tarvex
