#pragma once
// Foundation stand-in: NSUUID, the one Foundation class the capture module uses.
#include <array>
#include <cstdint>
#include <string>

namespace tarvex::platform {

class NSUUID {
 public:
  // A fresh random (version 4) UUID, as [NSUUID UUID] gives.
  static NSUUID UUID();
  // The nil UUID (all zeros), as a default-constructed value.
  NSUUID() = default;
  // Upper-case 8-4-4-4-12 hexadecimal text, as UUIDString gives.
  std::string UUIDString() const;
  bool operator==(const NSUUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarvex::platform
