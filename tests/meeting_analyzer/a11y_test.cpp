#include "meeting_analyzer/a11y.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/scene.hpp"

using namespace tarvex;
namespace pf = tarvex::platform;

namespace {

using Held = std::unique_ptr<const void, pf::CFReleaser>;

Held application(pid_t pid) { return Held(pf::AXUIElementCreateApplication(pid)); }
pf::AXUIElementRef element(const Held& h) { return static_cast<pf::AXUIElementRef>(h.get()); }

std::string title_of(pf::AXUIElementRef e) { return ax_string_attribute(e, "AXTitle").value_or("?"); }

// A tree whose elements are titled by their place; AXRole says what the
// enter step answers.
constexpr const char* kWalkScene = R"({"version": 1, "processes": [{"pid": 60, "name": "app", "ax":
  {"AXTitle": "A", "AXRole": "continue", "AXChildren": [
    {"AXTitle": "B", "AXRole": "continue", "AXChildren": [
      {"AXTitle": "C", "AXRole": "continue"},
      {"AXTitle": "D", "AXRole": "continue", "AXChildren": {"error": "kAXErrorNoValue"}}]},
    {"AXTitle": "E", "AXRole": "skip", "AXChildren": [{"AXTitle": "E1", "AXRole": "continue"}]},
    {"AXTitle": "F", "AXRole": "continue", "AXChildren": [
      {"AXTitle": "G", "AXRole": "stop", "AXChildren": [{"AXTitle": "G1", "AXRole": "continue"}]},
      {"AXTitle": "H", "AXRole": "continue"}]},
    {"AXTitle": "I", "AXRole": "continue"}]}}]})";

std::vector<std::string> walk_log(pf::AXUIElementRef root, AxWalkAnswer* result,
                                  const std::map<std::string, AxWalkAnswer>& answers) {
  std::vector<std::string> log;
  *result = walk_ax_tree(
      root,
      [&](pf::AXUIElementRef e) {
        log.push_back("enter " + title_of(e));
        return answers.at(ax_string_attribute(e, "AXRole").value_or("continue"));
      },
      [&](pf::AXUIElementRef e) { log.push_back("leave " + title_of(e)); });
  return log;
}

}  // namespace

TEST(WalkAxTree, EntersAndLeavesInPreOrderAndHonoursEveryAnswer) {
  pf::use_scene_for_testing(kWalkScene);
  Held app = application(60);
  const std::map<std::string, AxWalkAnswer> as_given = {
      {"continue", AxWalkAnswer::Continue}, {"skip", AxWalkAnswer::SkipSubtree}, {"stop", AxWalkAnswer::Stop}};
  const std::map<std::string, AxWalkAnswer> all_continue = {
      {"continue", AxWalkAnswer::Continue}, {"skip", AxWalkAnswer::Continue}, {"stop", AxWalkAnswer::Continue}};
  AxWalkAnswer result;
  EXPECT_EQ(walk_log(element(app), &result, as_given),
            (std::vector<std::string>{"enter A", "enter B", "enter C", "leave C", "enter D", "leave D", "leave B",
                                      "enter E", "leave E", "enter F", "enter G", "leave G", "leave F", "leave A"}));
  EXPECT_EQ(result, AxWalkAnswer::Stop);
  EXPECT_EQ(walk_log(element(app), &result, all_continue),
            (std::vector<std::string>{"enter A", "enter B", "enter C", "leave C", "enter D", "leave D", "leave B",
                                      "enter E", "enter E1", "leave E1", "leave E", "enter F", "enter G", "enter G1",
                                      "leave G1", "leave G", "enter H", "leave H", "leave F", "enter I", "leave I",
                                      "leave A"}));
  EXPECT_EQ(result, AxWalkAnswer::Continue);
  const std::map<std::string, AxWalkAnswer> root_skips = {
      {"continue", AxWalkAnswer::SkipSubtree}, {"skip", AxWalkAnswer::SkipSubtree}, {"stop", AxWalkAnswer::SkipSubtree}};
  EXPECT_EQ(walk_log(element(app), &result, root_skips), (std::vector<std::string>{"enter A", "leave A"}));
  EXPECT_EQ(result, AxWalkAnswer::SkipSubtree);
}

TEST(WalkAxTree, ACycleAndAHundredThousandDeepChainBothEnd) {
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 61, "name": "app", "ax":
    {"id": "a", "AXTitle": "a", "AXChildren": [
      {"id": "b", "AXTitle": "b", "AXChildren": [{"ref": "a"}, {"ref": "b"}, {"AXTitle": "c"}]}]}}]})");
  Held cyclic = application(61);
  std::vector<std::string> entered;
  EXPECT_EQ(walk_ax_tree(
                element(cyclic),
                [&](pf::AXUIElementRef e) {
                  entered.push_back(title_of(e));
                  return AxWalkAnswer::Continue;
                },
                [](pf::AXUIElementRef) {}),
            AxWalkAnswer::Continue);
  // An element met again on its own path is entered but not walked into.
  EXPECT_EQ(entered, (std::vector<std::string>{"a", "b", "a", "b", "c"}));
  EXPECT_EQ(find_element_by_role(element(cyclic), "AXButton"), nullptr);

  constexpr int kDepth = 100'000;
  std::string pool;
  for (int i = 0; i < kDepth; ++i)
    pool += fmt::format(R"({}{{"id": "n{}", "AXRole": "{}", "AXChildren": [{{"ref": "n{}"}}]}})", i ? "," : "", i,
                        i + 1 == kDepth ? "AXLeaf" : "AXGroup", i + 1 == kDepth ? 0 : i + 1);
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 62, "name": "deep", "ax":
    {"AXRole": "AXApplication", "AXChildren": [{"ref": "n0"}], "Pool": [)" + pool + "]}}]}");
  Held deep = application(62);
  int depth = 0, deepest = 0;
  walk_ax_tree(
      element(deep),
      [&](pf::AXUIElementRef) {
        deepest = std::max(deepest, ++depth);
        return AxWalkAnswer::Continue;
      },
      [&](pf::AXUIElementRef) { --depth; });
  EXPECT_EQ(depth, 0);
  // The root, the chain, and the chain's first element again below its last.
  EXPECT_EQ(deepest, kDepth + 2);
  Held leaf(find_element_by_role(element(deep), "AXLeaf"));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(ax_string_attribute(element(leaf), "AXRole"), "AXLeaf");
}

TEST(FindElementByRole, GivesTheFirstInPreOrderRetainedAndNothingElse) {
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 63, "name": "app", "ax":
    {"AXRole": "AXApplication", "AXChildren": [
      {"AXRole": "AXWindow", "AXChildren": [{"AXRole": "AXGroup", "AXChildren": [{"AXRole": "AXWebArea", "AXTitle": "first"}]}]},
      {"AXRole": "AXWebArea", "AXTitle": "second"},
      {"AXRole": {"error": "kAXErrorCannotComplete"}}]}}]})");
  Held app = application(63);
  const long before = pf::cf_live_objects_for_testing();
  pf::AXUIElementRef found = find_element_by_role(element(app), "AXWebArea");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before + 1);
  EXPECT_EQ(title_of(found), "first");
  pf::CFRelease(found);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before);
  // The root itself comes back retained, not copied.
  Held root_itself(find_element_by_role(element(app), "AXApplication"));
  EXPECT_EQ(root_itself.get(), app.get());
  EXPECT_EQ(find_element_by_role(element(app), "AXSheet"), nullptr);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before);
}

TEST(AxElementFrame, NeedsBothPositionAndSize) {
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 64, "name": "app", "ax": {"AXChildren": [
    {"AXTitle": "both", "AXPosition": {"point": [10.5, -4]}, "AXSize": {"size": [300, 1.5]}},
    {"AXTitle": "no size", "AXPosition": {"point": [1, 2]}, "AXSize": {"error": "kAXErrorNoValue"}},
    {"AXTitle": "no position", "AXSize": {"size": [1, 2]}},
    {"AXTitle": "swapped", "AXPosition": {"size": [1, 2]}, "AXSize": {"point": [1, 2]}},
    {"AXTitle": "numbers", "AXPosition": 5, "AXSize": 6}]}}]})");
  Held app = application(64);
  std::map<std::string, std::optional<ElementBounds>> frames;
  walk_ax_tree(
      element(app),
      [&](pf::AXUIElementRef e) {
        if (auto t = ax_string_attribute(e, "AXTitle")) frames[*t] = get_ax_element_frame(e);
        return AxWalkAnswer::Continue;
      },
      [](pf::AXUIElementRef) {});
  EXPECT_EQ(frames["both"], (ElementBounds{10.5, -4, 300, 1.5}));
  for (const char* none : {"no size", "no position", "swapped", "numbers"}) EXPECT_EQ(frames[none], std::nullopt) << none;
  EXPECT_EQ(element_bounds_text(*frames["both"]), "ElementBounds { x: 10.5, y: -4.0, width: 300.0, height: 1.5 }");
}

TEST(AxStringAttribute, OnlyTextsAreText) {
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 65, "name": "app",
    "ax": {"AXTitle": "Zoom Meeting", "AXValue": 12, "AXDescription": ["a"], "AXHelp": {"error": -25204}}}]})");
  Held app = application(65);
  EXPECT_EQ(ax_string_attribute(element(app), "AXTitle"), "Zoom Meeting");
  for (const char* a : {"AXValue", "AXDescription", "AXHelp", "AXRole"})
    EXPECT_EQ(ax_string_attribute(element(app), a), std::nullopt) << a;
}

TEST(BidiControls, EachBecomesOneSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"A\u200FB", "A B"},
      {"\u202AMember One\u202C", " Member One "},
      {"\u200E\u202B\u202D\u202E\u2066\u2067\u2068\u2069x", "        x"},
      {"zero\u200Dwidth joiner\u2069", "zero\u200Dwidth joiner "},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_bidi_controls(c.in), c.out) << c.in;
}
