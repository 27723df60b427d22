#pragma once
// The registry behind the host's `state` event: per-session states, the speech
// service's reachability and the time of the last command. Copies share state.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/event.hpp"
#include "thread.hpp"

namespace tarvex {

class SharedState {
 public:
  explicit SharedState(EventSender event_sender);

  void update_session_state(std::string session_id, SessionState state);
  void remove_session_state(const std::string& session_id);
  void update_network_status(std::optional<NetworkStatus> status);
  void publish_state();
  void record_activity();
  bool has_sessions();
  std::chrono::nanoseconds idle_duration();

  std::map<std::string, SessionState> sessions_snapshot();
  EventSender& event_sender() { return event_sender_; }

 private:
  EventSender event_sender_;
  std::shared_ptr<Mutex<std::map<std::string, SessionState>>> sessions_;
  std::shared_ptr<Mutex<std::optional<NetworkStatus>>> network_status_;
  std::shared_ptr<Mutex<std::uint64_t>> last_activity_;  // monotonic ns
  // Held from a snapshot's copy until it is queued, so events leave in the
  // order of their snapshots and a stale one never follows a newer one.
  std::shared_ptr<std::mutex> publish_mu_;
};

}  // namespace tarvex
