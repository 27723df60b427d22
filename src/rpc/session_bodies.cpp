// The session bodies tests put in place of the built-in ones.
#include <mutex>

#include "rpc/sessions.hpp"

namespace tarvex {
namespace {
std::mutex g_bodies_mu;
SessionBodies g_bodies;
}  // namespace

SessionBodies session_bodies() {
  std::lock_guard lk(g_bodies_mu);
  return g_bodies;
}

void set_session_bodies_for_testing(SessionBodies b) {
  std::lock_guard lk(g_bodies_mu);
  g_bodies = std::move(b);
}

}  // namespace tarvex
