#include "meeting_analyzer/apps/zoom.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "meeting_analyzer/analyzer.hpp"
#include "meeting_analyzer/meeting_scene.hpp"
#include "meeting_analyzer/thread_records.hpp"
#include "support/env_scope.hpp"
#include "support/files.hpp"

using namespace tarvex;
using testkit::Box;
using testkit::Json;

namespace {

constexpr std::int32_t kIdlePid = 30, kMeetingPid = 31;
constexpr std::uint32_t kWorkplaceWindow = 500, kMeetingWindow = 501;
const cv::Scalar kGreen(0, 255, 0);

struct Tile {
  std::string description;
  Box frame;  // points
  cv::Scalar colour;
  bool framed = false;  // a green frame at the edge of its cut
};

// Two zoom.us clients: the first shows only its "Zoom Workplace" window, the
// second a "Zoom Meeting" window whose tab groups are `tiles`.
struct ZoomMeeting {
  testkit::WindowLayout layout{{100, 50, 400, 300}, 2.0, cv::Scalar(40, 40, 40)};
  std::vector<Tile> tiles = {
      {"Alice Example, Computer audio unmuted, Video on", {110, 80, 120, 90}, cv::Scalar(120, 60, 80), true},
      {"Bob Builder | Host", {240, 80, 120, 90}, cv::Scalar(60, 120, 150)},
      {"Zoom Rooms, Carol Doe , Video off", {110, 180, 120, 90}, cv::Scalar(150, 90, 60)},
      {"Dan, Computer audio muted", {370, 80, 1.5, 90}, cv::Scalar(90, 90, 90)},
      {"   | Host", {240, 180, 120, 90}, cv::Scalar(70, 70, 170)},
  };

  // The cut of a tile: its pixels grown by the margin.
  cv::Rect cut(const Tile& t) const {
    const cv::Rect r = layout.pixels(t.frame);
    return cv::Rect(r.x - ZOOM_ROI_MARGIN, r.y - ZOOM_ROI_MARGIN, r.width + 2 * ZOOM_ROI_MARGIN,
                    r.height + 2 * ZOOM_ROI_MARGIN) &
           cv::Rect(0, 0, layout.picture().cols, layout.picture().rows);
  }

  // A framed tile's frame takes the outer 3 pixels of its margin.
  void draw() {
    for (const auto& t : tiles) {
      cv::Rect r = layout.pixels(t.frame);
      if (t.framed) {
        cv::rectangle(layout.picture(), cut(t), kGreen, cv::FILLED);
        r = cv::Rect(r.x - 1, r.y - 1, r.width + 2, r.height + 2);
      }
      cv::rectangle(layout.picture(), r, t.colour, cv::FILLED);
    }
  }

  testkit::SceneBuilder scene() {
    draw();
    testkit::SceneBuilder s(layout.scale());
    s.process(kIdlePid, "zoom.us");
    s.window(testkit::WindowLayout({0, 0, 300, 200}, 1, {}).entry(kWorkplaceWindow, kIdlePid, "zoom.us", "Zoom Workplace"));
    Json groups = Json::array();
    for (const auto& t : tiles) groups.push_back(testkit::ax_element("AXTabGroup", t.frame, {{"AXDescription", t.description}}));
    Json tree = testkit::ax_element(
        "AXApplication", std::nullopt,
        {{"AXChildren",
          {testkit::ax_element("AXWindow", std::nullopt,
                               {{"AXTitle", "Zoom Workplace"},
                                {"AXChildren", {testkit::ax_element("AXTabGroup", Box{0, 0, 50, 50},
                                                                    {{"AXDescription", "Eve, Computer audio muted"}})}}}),
           testkit::ax_element("AXWindow", std::nullopt,
                               {{"AXTitle", "Zoom Meeting"},
                                {"AXChildren", {testkit::ax_element("AXGroup", std::nullopt, {{"AXChildren", groups}})}}})}}});
    s.process(kMeetingPid, "zoom.us", true, {{"ax", tree}});
    s.window(layout.entry(kMeetingWindow, kMeetingPid, "zoom.us", "Zoom Meeting"));
    s.picture(kMeetingWindow, layout.picture());
    return s;
  }
};

std::vector<std::string> names_of(const MeetingAnalysis& a) {
  std::vector<std::string> out;
  for (const auto& p : a.attendees) out.push_back(p.name);
  return out;
}

std::vector<bool> speaking_of(const MeetingAnalysis& a) {
  std::vector<bool> out;
  for (const auto& p : a.attendees) out.push_back(p.is_speaking);
  return out;
}

// Runs the test's body in a fresh working directory and restores the old one.
class InTempWorkingDir {
 public:
  InTempWorkingDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTempWorkingDir() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
  std::filesystem::path old_;
};

std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

test_support::ScopedEnv tile_dir(const char* value) { return test_support::ScopedEnv({{ZOOM_TILE_DIR_ENV, value}}, {}); }

}  // namespace

TEST(ZoomAnalyzer, TheSecondClientsMeetingWindowNamesItsParticipantsInTreeOrder) {
  ZoomMeeting m;
  auto scene = m.scene();
  scene.activate();
  auto no_tiles = tile_dir(nullptr);
  InTempWorkingDir cwd;
  testkit::ThreadRecords records;

  auto result = analyze_meeting();
  ASSERT_TRUE(result) << result.error().debug();
  const MeetingAnalysis& a = result->analysis;
  EXPECT_EQ(a.title, "Zoom Meeting");
  EXPECT_EQ(a.id, std::nullopt);
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"Alice Example", "Bob Builder", "Carol Doe"}));
  EXPECT_EQ(speaking_of(a), (std::vector<bool>{true, false, false}));
  for (std::size_t i = 0; i < a.attendees.size(); ++i) {
    SCOPED_TRACE(a.attendees[i].name);
    testkit::expect_half_size_jpeg(a.attendees[i].image, m.layout.picture()(m.cut(m.tiles[i])));
  }
  testkit::expect_half_size_jpeg(a.image, m.layout.picture());

  EXPECT_EQ(records.count("ERROR No suitable Zoom windows found error_type=\"no_suitable_zoom_window\" pid=30"), 1u);
  EXPECT_EQ(records.count("DEBUG Window title: Zoom Meeting"), 2u);  // the search, then the lookup
  EXPECT_EQ(records.count("DEBUG Collected 3 participant(s) from Zoom"), 1u);
  EXPECT_EQ(files_in(cwd.path()), 0u);
}

TEST(ZoomAnalyzer, MeetingWindowsAreCapturableAndTitledAsAMeetingOrTheFloatingVideo) {
  const std::vector<WindowInfo> windows = {
      {1, 7, false, 0, "Zoom Workplace"},       {2, 7, false, 0, "zoom meeting 2"},
      {3, 7, false, 0, "ZOOM Floating Video Window"}, {4, 7, false, 0, "Zoom Meeting"},
      {5, 8, false, 0, "Zoom Meeting"},         {6, 7, false, 0, ""},
  };
  const auto candidates = zoom_window_candidates(windows, 7);
  ASSERT_EQ(candidates.size(), 4u);
  std::vector<std::uint32_t> kept;
  for (const auto& w : zoom_meeting_windows(candidates, {1, 2, 3, 5, 6})) kept.push_back(w.window_id);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{2, 3}));  // 4 is not capturable
}

TEST(ZoomAnalyzer, ParticipantNamesComeFromTheThreeDescriptionForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alice Example, Computer audio unmuted, Video on", "Alice Example"},
      {"Alice Example | Host", "Alice Example"},
      {"Zoom Room,  Alice Example , Video off", "Alice Example"},
      {"Zoom Room", "Zoom Room"},
      {"Zoom, Alice", "Alice"},
      {"Zoo, Alice", "Zoo"},  // not the prefix form
      {" Bo | Host, muted", "Bo"},
      {"", ""},
  };
  for (const auto& [description, name] : cases) EXPECT_EQ(zoom_participant_name(description), name) << description;
}

TEST(ZoomAnalyzer, AGreenFrameSpeaksWhenItIsARectangleCoveringMostOfTheTile) {
  struct Case {
    const char* what;
    std::vector<cv::Point> outline;
    bool speaking;
  };
  const Case cases[] = {
      {"94 % of the tile", {{0, 0}, {93, 0}, {93, 99}, {0, 99}}, false},
      {"95 % of the tile", {{0, 0}, {94, 0}, {94, 99}, {0, 99}}, true},
      {"the whole tile", {{0, 0}, {99, 0}, {99, 99}, {0, 99}}, true},
      {"5 vertices", {{0, 0}, {99, 0}, {99, 60}, {60, 99}, {0, 99}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat bgra(100, 100, CV_8UC4, cv::Scalar(90, 200, 90, 255));  // green 200 is not bright
    cv::fillPoly(bgra, std::vector<std::vector<cv::Point>>{c.outline}, cv::Scalar(0, 255, 0, 255));
    cv::rectangle(bgra, cv::Rect(10, 10, 60, 60), cv::Scalar(90, 200, 90, 255), cv::FILLED);
    cv::Mat rgba;
    cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
    EXPECT_EQ(detect_green_border(RgbaImage{100, 100, std::vector<std::uint8_t>(rgba.data, rgba.data + rgba.total() * 4)}),
              c.speaking);
  }
  EXPECT_FALSE(detect_green_border(RgbaImage{}));
}

TEST(ZoomAnalyzer, TilesAreSavedOnlyInAnAbsoluteFolderTheSettingNames) {
  ZoomMeeting m;
  m.tiles[1].description = "a/b | Host";
  auto scene = m.scene();
  scene.activate();
  InTempWorkingDir cwd;
  testkit::TempDir tiles;

  {
    auto env = tile_dir(tiles.path().c_str());
    auto result = analyze_meeting();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(files_in(cwd.path()), 0u);
    EXPECT_EQ(files_in(tiles.path()), 3u);
    const cv::Mat saved = cv::imread(tiles.file("roi_a_b.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.type(), CV_8UC4);
    cv::Mat expected;
    cv::cvtColor(m.layout.picture()(m.cut(m.tiles[1])), expected, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(cv::norm(saved, expected, cv::NORM_INF), 0.0);
  }

  const std::string regular_file = tiles.file("roi_a_b.png");
  for (const char* setting : {regular_file.c_str(), "relative/tiles"}) {
    SCOPED_TRACE(setting);
    auto env = tile_dir(setting);
    testkit::ThreadRecords records;
    auto result = analyze_meeting();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->analysis.attendees.size(), 3u);
    for (const auto& p : result->analysis.attendees) EXPECT_FALSE(p.image->empty()) << p.name;
    std::size_t warnings = 0;
    for (const auto& l : records.messages()) warnings += l.starts_with("WARN ");
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(files_in(cwd.path()), 0u);
  }
}

TEST(ZoomAnalyzer, AParticipantOutsideTheCaptureKeepsItsAttendeeWithoutAPicture) {
  ZoomMeeting m;
  m.tiles.push_back({"Far Away, Computer audio muted", {600, 80, 120, 90}, cv::Scalar(0, 0, 0)});
  auto scene = m.scene();
  scene.activate();
  auto no_tiles = tile_dir(nullptr);
  auto result = analyze_meeting();
  ASSERT_TRUE(result) << result.error().debug();
  const auto& a = result->analysis;
  ASSERT_EQ(names_of(a), (std::vector<std::string>{"Alice Example", "Bob Builder", "Carol Doe", "Far Away"}));
  EXPECT_EQ(speaking_of(a), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(a.attendees[3].image, "");
  for (std::size_t i = 0; i < 3; ++i) testkit::expect_half_size_jpeg(a.attendees[i].image, m.layout.picture()(m.cut(m.tiles[i])));
}

TEST(ZoomAnalyzer, FailuresOfTheWindowServerEndTheAnalysis) {
  ZoomMeeting m;
  auto scene = m.scene();
  auto no_tiles = tile_dir(nullptr);
  struct Case {
    Json fault;
    Error error;
  };
  const Case cases[] = {
      // The search passes the client over, so nothing qualifies.
      {{{"call", "CGWindowListCopyWindowInfo"}, {"options", {"kCGWindowListOptionOnScreenOnly"}}},
       Error("No active Zoom meeting found")},
      // The lookup after the search.
      {{{"call", "CGWindowListCopyWindowInfo"}, {"options", {"kCGWindowListOptionOnScreenOnly"}}, {"after", 2}},
       Error("Failed to list the on-screen windows").context("Failed to get all windows")},
      {{{"call", "CGWindowListCreateImage"}, {"window", kMeetingWindow}}, Error("Failed to capture window 501")},
      {{{"call", "CGWindowListCopyWindowInfo"}, {"window", kMeetingWindow}},
       Error("Failed to get the window server's entry of window 501")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    scene.doc()["faults"] = Json::array({c.fault});
    scene.activate();
    auto result = analyze_zoom_meeting();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().debug();
  }
}

TEST(ZoomAnalyzer, NoZoomClientWithAMeetingWindowIsNoActiveMeeting) {
  platform::use_scene_for_testing(R"({"version": 1, "processes": [
    {"pid": 30, "name": "zoom.us", "audio": [{"piri": 1, "piro": 1}]},
    {"pid": 32, "name": "Slack", "audio": [{"piri": 1, "piro": 1}]}]})");
  testkit::ThreadRecords records;
  auto result = analyze_zoom_meeting();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error("No active Zoom meeting found"));
  EXPECT_EQ(records.count("ERROR No Zoom windows found error_type=\"no_zoom_windows\" pid=30"), 1u);
  EXPECT_EQ(records.count("ERROR No active Zoom meeting found error_type=\"no_active_zoom_meeting\""), 1u);
}
