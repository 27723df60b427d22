#pragma once
// One session's view of what the recorder binary wrote: its events in order,
// the history of its recorder_state, and its end.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace tarvex::test {

// One event of a session (or a state snapshot), with the time the harness
// read it.
struct SessionEvent {
  nlohmann::json event;
  std::string kind;  // "state", "sync_chunk", "runtime_info", ...
  std::chrono::steady_clock::time_point arrived;
};

inline std::vector<SessionEvent> session_events(RecorderProcess& p, const std::string& id) {
  std::vector<SessionEvent> out;
  for (auto& e : p.timed_events()) {
    nlohmann::json j = nlohmann::json::parse(e.text);
    const std::string kind = j.begin().key();
    const nlohmann::json& body = j.begin().value();
    if (kind == "state" || body.value("session_id", "") == id) out.push_back({std::move(j), kind, e.arrived});
  }
  return out;
}

// The session's recorder_state in each state event, from its first mention
// to the first state without it ("gone"), with repeats of the periodic
// snapshot folded.
inline std::vector<nlohmann::json> state_history(const std::vector<SessionEvent>& events, const std::string& id) {
  std::vector<nlohmann::json> out;
  bool seen = false;
  for (const auto& e : events) {
    if (e.kind != "state") continue;
    const nlohmann::json& sessions = e.event["state"]["sessions"];
    if (!sessions.contains(id)) {
      if (seen) {
        out.push_back("gone");
        return out;
      }
      continue;
    }
    seen = true;
    const nlohmann::json& rs = sessions[id]["recorder_state"];
    if (out.empty() || out.back() != rs) out.push_back(rs);
  }
  return out;
}

inline bool session_gone(RecorderProcess& p, const std::string& id) {
  auto h = state_history(session_events(p, id), id);
  return !h.empty() && h.back() == "gone";
}

inline std::vector<nlohmann::json> of_kind(const std::vector<SessionEvent>& events, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e.event[kind]);
  return out;
}

inline nlohmann::json error_state(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

}  // namespace tarvex::test
