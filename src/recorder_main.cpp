#include "recorder_main.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "logging.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "rpc/sealed.hpp"
#include "rpc/server.hpp"
#include "rpc/stdio.hpp"
#include "runtime.hpp"
#include "tarvex_voice/network_monitor.hpp"
#include "telemetry.hpp"
#include "thread.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kServerTarget = "tarvex_recorder::rpc::server";
constexpr auto kExitDrainLimit = std::chrono::seconds(1);

// libgrpc's load-time probe of eventfd support keeps the descriptor it opened,
// the lowest free one: with stdin closed at exec, that is descriptor 0.
bool held_by_library_probe(int fd) {
  char link[64];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    const bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed && !held_by_library_probe(fd)) continue;
    int nfd = open("/dev/null", O_RDWR);
    if (nfd < 0) std::abort();
    if (nfd != fd) {
      if (dup2(nfd, fd) < 0) std::abort();
      close(nfd);
    }
  }
}

// The pass phrase is a setting, never built in and never logged.
bool load_channel_pass_phrase() {
  const char* v = std::getenv("TARVEX_RECORDER_CHANNEL_KEY");
  if (!v || !*v) {
    std::fputs("tarvex-recorder: TARVEX_RECORDER_CHANNEL_KEY is not set\n", stderr);
    return false;
  }
  if (!is_valid_pass_phrase(v)) {
    std::fputs("tarvex-recorder: TARVEX_RECORDER_CHANNEL_KEY must be 64 lowercase hexadecimal characters\n", stderr);
    return false;
  }
  set_channel_pass_phrase(v);
  return true;
}

// SIGTERM and SIGINT: the first ends the input as the host closing stdin
// would, so every session stops and completes its files; a second one ends
// the process at once, as the signal does by default. Every thread blocks
// both (they inherit the mask set before the first one starts) and the
// watcher takes them with sigwait, so no handler runs inside other code.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Waits for the first stop signal, then closes the command channel.
void start_signal_watch(ChannelCloser<RpcCommand> commands) {
  auto watch = spawn_thread("", [commands = std::move(commands)]() mutable {
    const sigset_t set = stop_signal_set();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    TLOG_INFO(kServerTarget, fmt::format("Received {}: stopping every session as at the end of input", signal_name(sig)));
    commands.close();
    if (sigwait(&set, &sig) != 0) return;
    signal(sig, SIG_DFL);
    raise(sig);  // pending until unblocked here
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::_Exit(128 + sig);
  });
  if (!watch) abort_thread("Failed to spawn signal watch thread: " + watch.error());
  watch->detach();
}

// Lets the writer send what is already queued before the process exits.
void drain_events(EventSender& probe) {
  auto until = std::chrono::steady_clock::now() + kExitDrainLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (probe.is_disconnected()) return;
    if (probe.pending() == 0 && !stdout_writer_busy()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

int recorder_main() {
  std::optional<std::string> level;
  if (const char* v = std::getenv("TARVEX_RECORDER_LOG_LEVEL"); v && is_valid_utf8(v)) level = v;
  init_telemetry(level);
  if (!load_channel_pass_phrase()) return 2;
  if (auto r = init_app_runtime(); !r) abort_thread("Failed to initialize application runtime: " + r.error().message());
  TLOG_INFO(kServerTarget, "Starting RPC mode - waiting for Start/Replay events...");
  ensure_meeting_monitor_started();

  // Each channel thread has logged its start line before start-up goes on,
  // so the start-up lines always appear in the same order.
  auto [event_sender, event_receiver] = channel<std::string>();
  auto [writer_started_tx, writer_started] = channel<bool>();
  auto writer = spawn_thread("", [rx = std::move(event_receiver), tx = std::move(writer_started_tx)]() mutable {
    stdout_writer_run(false, std::move(rx), [&] { tx.reset(); });
  });
  if (!writer) abort_thread("Failed to spawn stdout writer thread: " + writer.error());
  (void)writer_started.recv();
  auto [command_sender, command_receiver] = channel<RpcCommand>();
  start_signal_watch(command_sender.closer());
  auto [reader_started_tx, reader_started] = channel<bool>();
  auto reader = spawn_thread("", [tx = std::move(command_sender), st = std::move(reader_started_tx)]() mutable {
    stdin_reader_run(false, std::move(tx), [&] { st.reset(); });
  });
  if (!reader) abort_thread("Failed to spawn stdin reader thread: " + reader.error());
  (void)reader_started.recv();

  SharedState shared_state(event_sender);
  start_network_monitor(shared_state);
  EventSender drain_probe = event_sender;

  {
    ServerContext ctx{std::move(event_sender), std::move(shared_state), std::move(command_receiver),
                      std::make_shared<Mutex<std::map<std::string, SessionHandle>>>(), std::move(*writer),
                      std::move(*reader)};
    rpc_server_run(ctx);
    ctx.event_sender.reset();
    ctx.command_receiver.reset();
    ctx.running_sessions.reset();
    ctx.stdout_writer.detach();
    ctx.stdin_reader.detach();
  }
  drain_events(drain_probe);
  return 0;
}

int process_main(int, char**) {
  if (!init_crypto_for_process()) {
    std::fputs("tarvex-recorder: failed to initialise OpenSSL\n", stderr);
    return 1;
  }
  reopen_closed_std_streams();
  signal(SIGPIPE, SIG_IGN);
  block_stop_signals();
  int status = run_main_thread([] { return recorder_main(); });
  // The channel, runtime, monitor and export threads are still running:
  // end the process without running static destructors under them, once
  // the last records and spans (the shutdown's own) have been exported.
  flush_telemetry_at_exit();
  // A host that does not read stderr must not hold the exit.
  (void)log::flush(kExitDrainLimit);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarvex
