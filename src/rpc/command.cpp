#include "rpc/command.hpp"

#include <nlohmann/json.hpp>

namespace tarvex {

std::expected<RpcCommand, std::string> parse_command(std::string_view json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("expected a command object"));
  return RpcCommand{std::string(json)};
}

}  // namespace tarvex
