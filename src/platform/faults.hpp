#pragma once
// The scene's faults of the window server, libproc and accessibility calls
// (docs/scene.md, "faults").
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::platform {

struct FaultQuery {
  std::optional<std::int32_t> pid = std::nullopt;
  std::optional<std::uint32_t> window = std::nullopt;
  std::optional<std::string_view> attribute = std::nullopt;
  std::optional<std::uint32_t> options = std::nullopt;  // CGWindowListCopyWindowInfo's
};

// The error of the first fault of the active scene for `call` that matches
// (each selector the fault gives equals the query's) and fires now; its
// `after` and `count` are counted from the scene's activation.
std::optional<std::int32_t> platform_fault(std::string_view call, const FaultQuery& query = {});

}  // namespace tarvex::platform
