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

std::vector<std::string> walk_log(pf::AXUIElementRef root, Result<AxWalkAnswer>* result,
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
  Result<AxWalkAnswer> result;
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

TEST(WalkAxTree, ACycleEnds) {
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
}

namespace {

// An application whose tree is a chain of `depth` elements, the last an
// AXLeaf whose child is the chain's first element again.
void use_chain_scene(pid_t pid, int depth) {
  std::string pool;
  for (int i = 0; i < depth; ++i)
    pool += fmt::format(R"({}{{"id": "n{}", "AXRole": "{}", "AXChildren": [{{"ref": "n{}"}}]}})", i ? "," : "", i,
                        i + 1 == depth ? "AXLeaf" : "AXGroup", i + 1 == depth ? 0 : i + 1);
  pf::use_scene_for_testing(fmt::format(R"({{"version": 1, "processes": [{{"pid": {}, "name": "deep", "ax":
    {{"AXRole": "AXApplication", "AXChildren": [{{"ref": "n0"}}], "Pool": [{}]}}}}]}})",
                                        pid, pool));
}

}  // namespace

TEST(WalkAxTree, AChainWalksOnItsOwnStackUpToTheVisitLimit) {
  constexpr int kLimit = static_cast<int>(AX_WALK_MAX_VISITED_ELEMENTS);
  const std::string too_many = "Accessibility walk stopped after visiting 10000 elements";
  struct Case {
    int depth;
    bool whole;  // the root, the chain and its first element again fit
  };
  for (const Case c : {Case{kLimit - 2, true}, Case{kLimit - 1, false}, Case{100'000, false}}) {
    SCOPED_TRACE(c.depth);
    use_chain_scene(62, c.depth);
    Held deep = application(62);
    int depth = 0, deepest = 0, entered = 0;
    auto walked = walk_ax_tree(
        element(deep),
        [&](pf::AXUIElementRef) {
          ++entered;
          deepest = std::max(deepest, ++depth);
          return AxWalkAnswer::Continue;
        },
        [&](pf::AXUIElementRef) { --depth; });
    // Every element entered is left, also when the limit ends the walk.
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(entered, kLimit);
    EXPECT_EQ(deepest, kLimit);
    if (c.whole) {
      EXPECT_EQ(walked, AxWalkAnswer::Continue);
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message(), too_many);
    }
    // The leaf is the chain's last element: found while it is among the first
    // elements visited.
    auto leaf = find_element_by_role(element(deep), "AXLeaf");
    if (c.depth < kLimit) {
      ASSERT_TRUE(leaf && *leaf);
      Held held(*leaf);
      EXPECT_EQ(ax_string_attribute(element(held), "AXRole"), "AXLeaf");
    } else {
      ASSERT_FALSE(leaf);
      EXPECT_EQ(leaf.error().message(), too_many);
    }
  }
}

// Element i has two children, both element i + 1: no cycle, but 2^41 paths.
TEST(WalkAxTree, ADiamondFortyLevelsDeepEndsAtTheVisitLimit) {
  std::string pool;
  for (int i = 0; i < 40; ++i)
    pool += fmt::format(R"({{"id": "d{0}", "AXRole": "AXGroup", "AXChildren": [{{"ref": "d{1}"}}, {{"ref": "d{1}"}}]}},)",
                        i, i + 1);
  pool += R"({"id": "d40", "AXRole": "AXGroup"})";
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 66, "name": "diamond", "ax":
    {"AXRole": "AXApplication", "AXChildren": [{"ref": "d0"}], "Pool": [)" + pool + "]}}]}");
  Held app = application(66);
  const long before = pf::cf_live_objects_for_testing();
  std::size_t entered = 0, left = 0;
  auto walked = walk_ax_tree(
      element(app),
      [&](pf::AXUIElementRef) {
        ++entered;
        return AxWalkAnswer::Continue;
      },
      [&](pf::AXUIElementRef) { ++left; });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "Accessibility walk stopped after visiting 10000 elements");
  EXPECT_EQ(entered, AX_WALK_MAX_VISITED_ELEMENTS);
  EXPECT_EQ(left, entered);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before);
  // A walk that stops of its own accord before the limit is not an error.
  std::size_t seen = 0;
  EXPECT_EQ(walk_ax_tree(
                element(app), [&](pf::AXUIElementRef) { return ++seen == 500 ? AxWalkAnswer::Stop : AxWalkAnswer::Continue; },
                [](pf::AXUIElementRef) {}),
            AxWalkAnswer::Stop);
  EXPECT_FALSE(find_element_by_role(element(app), "AXWebArea"));
}

TEST(FindElementByRole, GivesTheFirstInPreOrderRetainedAndNothingElse) {
  pf::use_scene_for_testing(R"({"version": 1, "processes": [{"pid": 63, "name": "app", "ax":
    {"AXRole": "AXApplication", "AXChildren": [
      {"AXRole": "AXWindow", "AXChildren": [{"AXRole": "AXGroup", "AXChildren": [{"AXRole": "AXWebArea", "AXTitle": "first"}]}]},
      {"AXRole": "AXWebArea", "AXTitle": "second"},
      {"AXRole": {"error": "kAXErrorCannotComplete"}}]}}]})");
  Held app = application(63);
  const long before = pf::cf_live_objects_for_testing();
  pf::AXUIElementRef found = find_element_by_role(element(app), "AXWebArea").value();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before + 1);
  EXPECT_EQ(title_of(found), "first");
  pf::CFRelease(found);
  EXPECT_EQ(pf::cf_live_objects_for_testing(), before);
  // The root itself comes back retained, not copied.
  Held root_itself(find_element_by_role(element(app), "AXApplication").value());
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
