#include "meeting_analyzer/apps/slack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "meeting_analyzer/analyzer.hpp"
#include "meeting_analyzer/meeting_scene.hpp"
#include "meeting_analyzer/thread_records.hpp"

using namespace tarvex;
using testkit::Box;
using testkit::Json;

namespace {

constexpr std::int32_t kGpuHelperPid = 50, kMainPid = 51, kRendererPid = 52;
constexpr std::uint32_t kHuddleWindow = 700, kMainWindow = 701;
const cv::Scalar kWhite(255, 255, 255);

struct Avatar {
  std::string role;
  Json description;  // the attributes that name it
  Box frame;
  cv::Scalar colour;
  bool ringed = false;  // a 2-pixel white ring just outside it
};

// A huddle of the Slack application whose renderer helper is the audio
// client: the main process owns the windows.
struct SlackHuddle {
  testkit::WindowLayout layout{{200, 100, 300, 200}, 2.0, cv::Scalar(30, 28, 26)};
  std::vector<Avatar> avatars = {
      {"AXGroup", {{"AXDescription", "Member One, video is off, audio is on, speaking"}}, {220, 120, 40, 40},
       cv::Scalar(90, 60, 50), true},
      {"AXCell", {{"AXTitle", "View Member Two's profile"}}, {280, 120, 40, 41.5}, cv::Scalar(50, 90, 60)},
      // 40 x 44 points is not square.
      {"AXGroup", {{"AXDescription", "Member Three, video is on, audio is off, muted"}}, {340, 120, 40, 44},
       cv::Scalar(60, 50, 90)},
      // Both round to (400, 120): the first stays.
      {"AXGroup", {{"AXDescription", "View Member Four's profile"}}, {400.4, 120.4, 40, 40}, cv::Scalar(80, 80, 40)},
      {"AXGroup", {{"AXDescription", "View Member Five's profile"}}, {400.2, 119.6, 40, 40}, cv::Scalar(80, 80, 40)},
  };

  cv::Rect cut(const Avatar& a) const {
    const cv::Rect r = layout.pixels(a.frame);
    return cv::Rect(r.x - 3, r.y - 3, r.width + 6, r.height + 6) & cv::Rect(0, 0, layout.picture().cols, layout.picture().rows);
  }

  void draw() {
    for (const auto& a : avatars) {
      const cv::Rect r = layout.pixels(a.frame);
      if (a.ringed) cv::rectangle(layout.picture(), cv::Rect(r.x - 2, r.y - 2, r.width + 4, r.height + 4), kWhite, cv::FILLED);
      cv::rectangle(layout.picture(), r, a.colour, cv::FILLED);
    }
  }

  testkit::SceneBuilder scene() {
    draw();
    testkit::SceneBuilder s(layout.scale());
    Json items = Json::array();
    for (const auto& a : avatars) {
      // Each avatar holds another that is never looked at.
      Json inner = testkit::ax_element("AXGroup", a.frame, {{"AXDescription", "View Hidden Person's profile"}});
      Json more = a.description;
      more["AXChildren"] = Json::array({inner});
      items.push_back(testkit::ax_element(a.role, a.frame, more));
    }
    Json tree = testkit::ax_element(
        "AXApplication", std::nullopt,
        {{"AXChildren", {testkit::ax_element("AXWindow", std::nullopt, {{"AXTitle", "Huddle: design"}, {"AXChildren", items}})}}});
    s.process(kGpuHelperPid, "Slack Helper (GPU)", false, {{"ppid", kMainPid}});
    s.process(kMainPid, "Slack", false, {{"ax", tree}});
    s.process(kRendererPid, "Slack Helper (Renderer)", true, {{"ppid", kMainPid}});
    s.window(testkit::WindowLayout({0, 0, 800, 600}, 1, {}).entry(kMainWindow, kMainPid, "Slack", "Slack"));
    s.window(layout.entry(kHuddleWindow, kMainPid, "Slack", "Huddle: design"));
    s.picture(kHuddleWindow, layout.picture());
    return s;
  }
};

cv::Mat cut_with(cv::Rect white, int thickness) {
  cv::Mat cut(56, 56, CV_8UC3, cv::Scalar(40, 30, 30));
  cv::rectangle(cut, white, kWhite, cv::FILLED);
  if (thickness > 0)
    cv::rectangle(cut, cv::Rect(white.x + thickness, white.y + thickness, white.width - 2 * thickness, white.height - 2 * thickness),
                  cv::Scalar(40, 30, 30), cv::FILLED);
  return cut;
}

}  // namespace

TEST(SlackAnalyzer, AHelperClientsHuddleGivesOneAttendeePerSquareAvatar) {
  SlackHuddle h;
  auto scene = h.scene();
  scene.activate();
  testkit::ThreadRecords records;

  auto result = analyze_meeting();
  ASSERT_TRUE(result) << result.error().debug();
  const MeetingAnalysis& a = result->analysis;
  EXPECT_EQ(a.title, "Huddle: design");
  EXPECT_EQ(a.id, std::nullopt);
  testkit::expect_half_size_jpeg(a.image, h.layout.picture());
  struct Expected {
    std::size_t avatar;
    const char* name;
    bool speaking;
  };
  const Expected expected[] = {{0, "Member One", true}, {1, "Member Two", false}, {3, "Member Four", false}};
  ASSERT_EQ(a.attendees.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(a.attendees[i].name, expected[i].name);
    EXPECT_EQ(a.attendees[i].is_speaking, expected[i].speaking);
    testkit::expect_half_size_jpeg(a.attendees[i].image, h.layout.picture()(h.cut(h.avatars[expected[i].avatar])));
  }
  EXPECT_EQ(records.count("DEBUG Found 4 participant avatars"), 1u);
  EXPECT_EQ(records.count("DEBUG Found 3 unique participant avatars"), 1u);
  // Member Three and the element inside it, walked since Member Three is no avatar.
  EXPECT_EQ(records.count("DEBUG \u2717 Not square (ratio=0.91), skipping"), 2u);
}

TEST(SlackAnalyzer, TheMainProcessIsFoundByShortNameOrAncestry) {
  struct Case {
    const char* what;
    std::vector<Json> processes;
    std::int32_t pid;
    pid_t main;
  };
  auto p = [](std::int32_t pid, const char* comm, std::int32_t ppid = 1) {
    return Json{{"pid", pid}, {"ppid", ppid}, {"name", std::string("process ") + comm}, {"comm", comm}};
  };
  const Case cases[] = {
      {"itself", {p(60, "Slack")}, 60, 60},
      {"the smallest non-helper", {p(70, "slack"), p(65, "SLACK"), p(66, "Slack Helper", 65)}, 66, 65},
      {"no Slack process: itself", {p(80, "launcher"), p(81, "wrapper", 80), p(82, "helper", 81)}, 82, 82},
      {"parents in a cycle", {p(90, "helper", 91), p(91, "other", 90)}, 90, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::SceneBuilder s;
    for (const auto& e : c.processes) s.doc()["processes"].push_back(e);
    s.activate();
    EXPECT_EQ(find_main_slack_pid(c.pid), c.main);
  }
}

TEST(SlackAnalyzer, TheHuddleWindowIsChosenByTitleLayerAndOrder) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::uint32_t, std::int32_t, const char*, int>> windows;  // number, owner, title, layer
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"a huddle title", {{1, kMainPid, "general", 0}, {2, kRendererPid, "Huddle with design team", 0}}, 2},
      {"call", {{1, kMainPid, "general", 0}, {2, kMainPid, "Call", 0}}, 2},
      {"meeting", {{1, kMainPid, "Team MEETING", 0}, {2, kMainPid, "general", 5}}, 1},
      {"the highest layer", {{1, kMainPid, "Huddle a", 3}, {2, kMainPid, "Huddle b", 0}}, 1},
      {"the later among equal layers", {{1, kMainPid, "Huddle a", 3}, {2, kMainPid, "Huddle b", 3}}, 2},
      {"the main process's titled window", {{1, kRendererPid, "other", 9}, {2, kMainPid, "general", 0}, {3, kMainPid, "Slack", 1}}, 2},
      {"\"Slack\" only without another", {{1, kMainPid, "", 0}, {2, kMainPid, "Slack", 0}}, 2},
      {"a descendant's when the main process has none", {{1, kRendererPid, "general", 0}, {2, kRendererPid, "Slack", 4}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::SceneBuilder s;
    s.process(kMainPid, "Slack", false);
    s.process(kRendererPid, "Slack Helper (Renderer)", true, {{"ppid", kMainPid}});
    for (auto [n, owner, title, layer] : c.windows)
      s.window(testkit::WindowLayout({0, 0, 100, 100}, 1, {}).entry(n, owner, "Slack", title, {{"kCGWindowLayer", layer}}));
    s.activate();
    EXPECT_EQ(find_slack_huddle_window(kRendererPid), c.expected);
  }
}

TEST(SlackAnalyzer, TheAvatarWalkExaminesFiftyLevels) {
  // A chain of groups, the application at level 1; each level's group also
  // holds an avatar, and only those down to level 50 are examined.
  Json pool = Json::array();
  for (int level = 2; level <= 55; ++level) {
    const std::string id = "g" + std::to_string(level);
    Json avatar = testkit::ax_element("AXGroup", Box{0, static_cast<double>(level), 10, 10},
                                      {{"AXDescription", "View Level " + std::to_string(level + 1) + "'s profile"}});
    Json children = Json::array({avatar});
    if (level < 55) children.push_back({{"ref", "g" + std::to_string(level + 1)}});
    pool.push_back(testkit::ax_element("AXGroup", std::nullopt, {{"id", id}, {"AXChildren", children}}));
  }
  testkit::SceneBuilder s;
  s.process(kMainPid, "Slack", false,
            {{"ax", testkit::ax_element("AXApplication", std::nullopt,
                                        {{"AXChildren", {{{"ref", "g2"}}}}, {"Pool", pool}})}});
  s.activate();
  testkit::ThreadRecords records;
  const auto found = find_participant_avatars(kMainPid);
  ASSERT_TRUE(found) << found.error().message();
  const auto& avatars = *found;
  ASSERT_EQ(avatars.size(), 48u);  // levels 3 to 50
  EXPECT_EQ(avatars.front().name, "Level 3");
  EXPECT_EQ(avatars.back().name, "Level 50");
  EXPECT_EQ(records.count("DEBUG Reached max depth 50, skipping subtree"), 2u);  // level 51's avatar and group
}

TEST(SlackAnalyzer, FailuresNameTheirCause) {
  SlackHuddle h;
  auto scene = h.scene();
  struct Case {
    const char* what;
    Json change;  // merged into the scene
    Error error;
  };
  const Case cases[] = {
      {"no process list", {{"faults", {{{"call", "proc_listpids"}}}}}, Error("Failed to get all process PIDs")},
      {"no window", {{"windows", Json::array()}}, Error("No Slack windows found for main PID 51")},
      {"not capturable", {{"windows", {h.layout.entry(kHuddleWindow, kMainPid, "Slack", "Huddle", {{"kCGWindowSharingState", 0}})}}},
       Error("No suitable Slack recording window found for PID 52")},
      {"no capturable list", {{"faults", {{{"call", "CGWindowListCopyWindowInfo"}, {"options", {"kCGWindowListOptionOnScreenOnly"}}}}}},
       Error("Failed to list the on-screen windows").context("Failed to get all windows")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::SceneBuilder s = h.scene();
    s.doc().update(c.change);
    s.activate();
    EXPECT_EQ(find_slack_huddle_window(kRendererPid), fail(c.error));
    EXPECT_EQ(analyze_slack_huddle(), fail(Error("No active Slack huddle found")));
  }
}

TEST(SlackAnalyzer, AWhiteSquareFramingMostOfTheCutSpeaks) {
  struct Case {
    const char* what;
    cv::Mat cut;
    bool speaking;
  };
  const Case cases[] = {
      {"a 52 x 52 frame", cut_with({2, 2, 52, 52}, 2), true},
      {"a 52 x 52 square", cut_with({2, 2, 52, 52}, 0), true},
      {"a 20 x 20 square", cut_with({18, 18, 20, 20}, 0), false},
      {"a 52 x 30 rectangle", cut_with({2, 13, 52, 30}, 2), false},
      {"nothing white", cut_with({0, 0, 0, 0}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detect_white_box_speaking(c.cut), c.speaking);
  }
}

TEST(SlackAnalyzer, ThePatternIsBuiltOnceWhenFirstUsesRace) {
  const re2::RE2* seen[2] = {};
  std::thread a([&] { seen[0] = &PARTICIPANT_TILE_REGEX(); });
  std::thread b([&] { seen[1] = &PARTICIPANT_TILE_REGEX(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[0]->ok());
}
