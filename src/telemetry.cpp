#include "telemetry.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "logging.hpp"

namespace tarvex {

void init_telemetry(const std::optional<std::string>& level) {
  load_env_file();
  std::string lv = level.value_or("info");
  for (auto& c : lv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* nc = std::getenv("NO_COLOR");
  bool ansi = !(nc && *nc && is_valid_utf8(nc));
  log::install({"tarvex_recorder=" + lv, ansi});
}

void flush_telemetry() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

}  // namespace tarvex
