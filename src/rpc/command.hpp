#pragma once
// Placeholder until the full command schema lands: a command is any JSON object.
#include <expected>
#include <string>
#include <string_view>

namespace tarvex {

struct RpcCommand {
  std::string json;
};

std::expected<RpcCommand, std::string> parse_command(std::string_view json);

}  // namespace tarvex
