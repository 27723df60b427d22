#include "worker.hpp"

namespace tarvex {

void grpc_worker_join_run(Receiver<WorkerDone> done) {
  // A signal and a released sender end the wait alike.
  (void)done.recv();
}

std::expected<JoinHandle<void>, std::string> start_named_thread(std::string name, std::function<void()> body) {
  return spawn_thread(std::move(name), std::move(body));
}

}  // namespace tarvex
