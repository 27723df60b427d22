#pragma once
// Waiting in tests for what another thread brings about.
#include <chrono>
#include <thread>

namespace tarvex::testkit {

// Polls `pred` every `poll` until it holds; false once `limit` has passed and a
// last look still finds it false. Limits are generous: a loaded machine may be
// slow, and a condition that never comes fails the test instead of hanging it.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace tarvex::testkit
