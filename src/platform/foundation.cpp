#include "platform/foundation.hpp"

#include <mutex>
#include <random>

#include <fmt/format.h>

namespace tarvex::platform {

NSUUID NSUUID::UUID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  NSUUID u;
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < 16; i += 8) {
      std::uint64_t w = rng();
      for (int b = 0; b < 8; ++b) u.bytes_[i + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
  }
  u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0f) | 0x40);
  u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3f) | 0x80);
  return u;
}

std::string NSUUID::UUIDString() const {
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02X}", bytes_[i]);
  }
  return s;
}

}  // namespace tarvex::platform
