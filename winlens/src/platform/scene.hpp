#pragma once
// The scene file named by TARVEX_RECORDER_SCENE describes the machine both
// deliverables run on; the window server and the workspace stand-ins read
// their parts of it afresh on every call, so a scene can change between calls.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::winlens {

struct Scene {
  std::string path;     // empty when no scene is named
  nlohmann::json root;  // an object; empty when no scene is named
};

// Without the variable (or with it empty) the scene is empty: no windows and
// no frontmost application. A file that cannot be read, is not JSON, is not an
// object or has another version than 1 gives nothing, after one line on stderr.
std::optional<Scene> load_scene();

// One line on stderr naming the scene file and what is wrong in it.
void report_scene_error(const Scene& scene, std::string_view what);

}  // namespace tarvex::winlens
