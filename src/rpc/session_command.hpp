#pragma once
// What the server sends to one running session.
#include <optional>
#include <string>

#include "rpc/command.hpp"

namespace tarvex {

struct SessionCommand {
  enum class Kind { Pause, Resume, MeetingConfigUpdate, Stop };
  Kind kind = Kind::Stop;
  std::optional<tarvex::MeetingConfigUpdate> update;  // MeetingConfigUpdate only

  static SessionCommand pause() { return {Kind::Pause, std::nullopt}; }
  static SessionCommand resume() { return {Kind::Resume, std::nullopt}; }
  static SessionCommand stop() { return {Kind::Stop, std::nullopt}; }
  static SessionCommand meeting_config_update(tarvex::MeetingConfigUpdate u) {
    return {Kind::MeetingConfigUpdate, std::move(u)};
  }
};

// "Pause", "Resume", "Stop", "MeetingConfigUpdate(<payload text>)".
std::string to_text(const SessionCommand& c);

}  // namespace tarvex
