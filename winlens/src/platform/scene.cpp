#include "platform/scene.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvex::winlens {
namespace {

constexpr int kSceneVersion = 1;

void report(std::string_view path, std::string_view what) {
  std::fprintf(stderr, "winlens: scene %.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

std::optional<Scene> load_scene() {
  const char* named = std::getenv("TARVEX_RECORDER_SCENE");
  if (named == nullptr || *named == '\0') return Scene{"", nlohmann::json::object()};
  Scene scene{named, {}};
  std::ifstream file{scene.path, std::ios::binary};
  if (!file) {
    report(scene.path, std::string{"cannot open the file: "} + std::strerror(errno));
    return std::nullopt;
  }
  try {
    scene.root = nlohmann::json::parse(file);
  } catch (const nlohmann::json::exception& e) {
    report(scene.path, std::string{"not valid JSON: "} + e.what());
    return std::nullopt;
  }
  if (!scene.root.is_object()) {
    report(scene.path, "the top level is not a JSON object");
    return std::nullopt;
  }
  // A scene without "version" is read as version 1.
  if (auto version = scene.root.find("version"); version != scene.root.end()) {
    if (!version->is_number_integer() || version->get<long long>() != kSceneVersion) {
      report(scene.path, "unsupported \"version\" " + version->dump() + " (this reader knows version 1)");
      return std::nullopt;
    }
  }
  return scene;
}

void report_scene_error(const Scene& scene, std::string_view what) { report(scene.path, what); }

}  // namespace tarvex::winlens
