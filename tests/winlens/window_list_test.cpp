// One window format for both readers: on every scene of tests/data/scenes
// the recorder's stand-in and winlens's stand-in give the same window list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_graphics.hpp"
#include "platform/scene.hpp"
#include "winlens/window_list_description.hpp"

using namespace tarvex;
namespace pf = tarvex::platform;

namespace {

struct RecorderApi {
  static test::CFKind kind(const void* v) {
    switch (pf::CFGetTypeID(v)) {
      case pf::kCFNullTypeID: return test::CFKind::Null;
      case pf::kCFStringTypeID: return test::CFKind::String;
      case pf::kCFNumberTypeID: return test::CFKind::Number;
      case pf::kCFBooleanTypeID: return test::CFKind::Boolean;
      case pf::kCFArrayTypeID: return test::CFKind::Array;
      case pf::kCFDictionaryTypeID: return test::CFKind::Dictionary;
      default: return test::CFKind::Other;
    }
  }
  static std::string text(const void* v) { return pf::CFStringGetText(static_cast<pf::CFStringRef>(v)); }
  static bool boolean(const void* v) { return pf::CFBooleanGetValue(static_cast<pf::CFBooleanRef>(v)); }
  static nlohmann::json number(const void* v) {
    auto n = static_cast<pf::CFNumberRef>(v);
    switch (n->type) {
      case pf::kCFNumberSInt32Type: return {{"int32", std::get<std::int32_t>(n->value)}};
      case pf::kCFNumberSInt64Type: return {{"int64", std::get<std::int64_t>(n->value)}};
      case pf::kCFNumberFloat32Type: return {{"float32", std::get<float>(n->value)}};
      case pf::kCFNumberFloat64Type: return {{"float64", std::get<double>(n->value)}};
      default: return "unknown number type";
    }
  }
  static long count(const void* v) { return pf::CFArrayGetCount(static_cast<pf::CFArrayRef>(v)); }
  static const void* at(const void* v, long i) { return pf::CFArrayGetValueAtIndex(static_cast<pf::CFArrayRef>(v), i); }
  static const void* lookup(const void* v, const std::string& key) {
    std::unique_ptr<const void, pf::CFReleaser> k(pf::CFStringCreateWithText(key));
    const void* found = nullptr;
    return pf::CFDictionaryGetValueIfPresent(static_cast<pf::CFDictionaryRef>(v), k.get(), &found) ? found : nullptr;
  }
};

nlohmann::json recorder_window_list(std::uint32_t option, const nlohmann::json& schema) {
  std::unique_ptr<const void, pf::CFReleaser> list(pf::CGWindowListCopyWindowInfo(option, pf::kCGNullWindowID));
  return test::describe_list<RecorderApi>(list.get(), schema);
}

class SceneVariable {
 public:
  explicit SceneVariable(const std::string& path) {
    if (const char* v = std::getenv("TARVEX_RECORDER_SCENE")) saved_ = v;
    ::setenv("TARVEX_RECORDER_SCENE", path.c_str(), 1);
  }
  ~SceneVariable() {
    if (saved_) ::setenv("TARVEX_RECORDER_SCENE", saved_->c_str(), 1);
    else ::unsetenv("TARVEX_RECORDER_SCENE");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(WindowListOfBothReaders, AgreesOnEverySceneFixture) {
  std::vector<std::filesystem::path> fixtures;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(TARVEX_SOURCE_DIR) / "tests/data/scenes"))
    if (e.path().extension() == ".json") fixtures.push_back(e.path());
  std::sort(fixtures.begin(), fixtures.end());
  ASSERT_GE(fixtures.size(), 8u);
  int with_windows = 0;
  for (const auto& path : fixtures) {
    SCOPED_TRACE(path.filename().string());
    auto scene = pf::load_scene_from_file(path);
    ASSERT_TRUE(scene) << scene.error().message();
    const nlohmann::json schema = test::schema_of(scene->document.value("windows", nlohmann::json()));
    pf::activate_scene(std::move(*scene));
    SceneVariable variable(path.string());
    const bool malformed = path.filename().string().starts_with("windows_malformed");
    for (std::uint32_t option : {pf::kCGWindowListOptionAll, pf::kCGWindowListOptionOnScreenOnly,
                                 pf::kCGWindowListOptionOnScreenOnly | pf::kCGWindowListExcludeDesktopElements}) {
      SCOPED_TRACE(option);
      const nlohmann::json mine = recorder_window_list(option, schema);
      EXPECT_EQ(mine, test::winlens_window_list(option, schema));
      EXPECT_EQ(mine.is_null(), malformed) << mine.dump();
      with_windows += mine.is_array() && !mine.empty();
    }
  }
  EXPECT_GT(with_windows, 0);
}
