#include "worker.hpp"

#include <fmt/format.h>

#include "codec/writer.hpp"
#include "logging.hpp"

namespace tarvex {
namespace {
constexpr std::string_view kTarget = "tarvex_recorder::worker";
}

void grpc_worker_join_run(Receiver<WorkerDone> done) {
  // A signal and a released sender end the wait alike.
  (void)done.recv();
}

void spawn_worker_task(AppRuntime& runtime, std::move_only_function<asio::awaitable<void>()> entry) {
  asio::co_spawn(asio::make_strand(runtime.io()), std::move(entry), asio::detached);
}

std::expected<JoinHandle<void>, std::string> start_named_thread(std::string name, std::function<void()> body) {
  return spawn_thread(std::move(name), std::move(body));
}

Result<> dictation_audio_writer_run(Receiver<std::vector<std::int16_t>> samples, std::optional<std::string> output_path) {
  const std::string path = output_path.value_or("");
  auto failed = [&](const char* verb, const Error& e) {
    return fail(fmt::format("Failed to {} audio output {}: {}", verb, path, e.message()));
  };
  auto writer = create_audio_writer(output_path);
  if (!writer) return failed("create", writer.error());
  while (auto list = samples.recv()) {
    if (auto r = (*writer)->write_samples(*list); !r) return failed("write", r.error());
  }
  if (auto r = (*writer)->close(); !r) return failed("write", r.error());
  TLOG_INFO(kTarget, "Dictation audio writer closed successfully");
  return {};
}

}  // namespace tarvex
