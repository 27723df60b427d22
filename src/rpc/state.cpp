#include "rpc/state.hpp"

#include "clock.hpp"
#include "meeting_analyzer/monitor.hpp"

namespace tarvex {

SharedState::SharedState(EventSender event_sender)
    : event_sender_(std::move(event_sender)),
      sessions_(std::make_shared<Mutex<std::map<std::string, SessionState>>>()),
      network_status_(std::make_shared<Mutex<std::optional<NetworkStatus>>>()),
      last_activity_(std::make_shared<Mutex<std::uint64_t>>(monotonic_now_ns())),
      publish_mu_(std::make_shared<std::mutex>()) {}

void SharedState::update_session_state(std::string session_id, SessionState state) {
  {
    auto g = sessions_->lock();
    (*g)[std::move(session_id)] = std::move(state);
  }
  publish_state();
}

void SharedState::remove_session_state(const std::string& session_id) {
  {
    auto g = sessions_->lock();
    g->erase(session_id);
  }
  publish_state();
}

void SharedState::update_network_status(std::optional<NetworkStatus> status) {
  {
    auto g = network_status_->lock();
    *g = std::move(status);
  }
  publish_state();
}

std::map<std::string, SessionState> SharedState::sessions_snapshot() {
  auto g = sessions_->lock();
  return *g;
}

void SharedState::publish_state() {
  std::lock_guard publishing(*publish_mu_);
  StateSnapshot snap;
  snap.sessions = sessions_snapshot();
  {
    auto g = network_status_->lock();
    snap.tarvex_voice_network = *g;
  }
  ensure_meeting_monitor_started();
  snap.meeting_app = current_meeting_app_if_created();
  snap.timestamp = monotonic_now_ns();
  (void)event_sender_.send(serialize_event(snap, 128));
}

void SharedState::record_activity() {
  auto now = monotonic_now_ns();
  auto g = last_activity_->lock();
  *g = now;
}

bool SharedState::has_sessions() {
  auto g = sessions_->lock();
  return !g->empty();
}

std::chrono::nanoseconds SharedState::idle_duration() {
  std::uint64_t last;
  {
    auto g = last_activity_->lock();
    last = *g;
  }
  auto now = monotonic_now_ns();
  return std::chrono::nanoseconds(now > last ? now - last : 0);
}

}  // namespace tarvex
