#pragma once
// Shared by the fuzz targets: a broken invariant prints what broke and aborts,
// which libFuzzer reports as a crash and saves the input for.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvex::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    constexpr std::size_t kShown = 2000;
    std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(),
                 static_cast<int>(detail.size() < kShown ? detail.size() : kShown), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvex::fuzz
