#include "meeting_analyzer/apps/google_meet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "meeting_analyzer/analyzer.hpp"
#include "meeting_analyzer/meeting_scene.hpp"
#include "meeting_analyzer/monitor.hpp"
#include "meeting_analyzer/thread_records.hpp"

using namespace tarvex;
using testkit::Box;
using testkit::Json;

namespace {

constexpr std::int32_t kChromePid = 40, kRendererPid = 41;
constexpr std::uint32_t kMeetWindow = 600;
const cv::Scalar kPageBackground(12, 10, 10);  // value 12: not a tile
const cv::Scalar kTileColour(67, 64, 60);
const cv::Scalar kRingColour(244, 133, 66);

// Where a tile is, in page pixels, what marks it and what names it.
struct MeetTile {
  cv::Rect rect;
  enum class Mark { Plain, Ring, Indicator } mark = Mark::Plain;
  std::string name;  // the text at its lower left; empty: none
};

void draw_indicator(cv::Mat& picture, cv::Point at) {
  const IndicatorTemplate& t = load_indicator_template();
  const cv::Mat templ(t.height, t.width, CV_8UC3, const_cast<std::uint8_t*>(t.bgr.data()));
  templ.copyTo(picture(cv::Rect(at.x, at.y, t.width, t.height)));
}

// Chrome showing a Meet call: the window at (40, 20) points at scale 2, the
// page (web area) at (100, 120) points.
struct MeetPage {
  testkit::WindowLayout layout{{40, 20, 700, 420}, 2.0, cv::Scalar(200, 200, 200)};
  Box web_area{100, 120, 620, 300};
  std::vector<MeetTile> tiles = {
      {{40, 40, 320, 180}, MeetTile::Mark::Ring, "Ring Person"},
      {{364, 40, 320, 180}, MeetTile::Mark::Indicator, "Indicator Person"},
      {{688, 40, 320, 180}, MeetTile::Mark::Plain, "\u202AMember One\u202C"},
      {{40, 300, 400, 96}, MeetTile::Mark::Ring, "Wide Person"},
      {{700, 300, 320, 180}, MeetTile::Mark::Plain, ""},
  };
  // Texts never collected, each at the lower left corner of the first tile.
  std::vector<std::string> left_out = {"12:45", "PM",          "1,234",  "3 others", "Turn off camera",
                                       "abc-defg-hij", "\u0661\u0662:\u0664\u0665", "Member One joined"};
  std::string title = "Meet - abc-defg-hij - Google Chrome";

  cv::Rect page_pixels() const { return layout.pixels(web_area); }
  // A box of page pixels, in screen points.
  Box points(const cv::Rect& r) const {
    const cv::Rect page = page_pixels();
    return layout.points(page.x + r.x, page.y + r.y, r.width, r.height);
  }
  cv::Mat page() { return layout.picture()(page_pixels()); }

  void draw() {
    cv::Mat p = page();
    p.setTo(kPageBackground);
    for (const auto& t : tiles) {
      if (t.mark == MeetTile::Mark::Ring) {
        p(t.rect).setTo(kRingColour);
        p(cv::Rect(t.rect.x + 3, t.rect.y + 3, t.rect.width - 6, t.rect.height - 6)).setTo(kTileColour);
      } else {
        p(t.rect).setTo(kTileColour);
      }
      if (t.mark == MeetTile::Mark::Indicator) draw_indicator(p, {t.rect.x + t.rect.width - 60, t.rect.y + 10});
    }
  }

  Json text(const std::string& value, const cv::Rect& r) const {
    return testkit::ax_element("AXStaticText", points(r), {{"AXValue", value}});
  }

  Json web_tree() const {
    Json children = Json::array();
    const cv::Rect first = tiles[0].rect;
    const cv::Rect corner(first.x, first.y + first.height - 14, 40, 12);
    for (const auto& t : left_out) children.push_back(text(t, corner));
    children.push_back(testkit::ax_element("AXHeading", points(corner), {{"AXChildren", {text("Heading Name", corner)}}}));
    children.push_back(text("Flat Name", cv::Rect(corner.x, corner.y, 40, 3)));  // 1.5 points high
    for (const auto& t : tiles)
      if (!t.name.empty()) children.push_back(text(t.name, cv::Rect(t.rect.x + 8, t.rect.y + t.rect.height - 30, 100, 24)));
    return testkit::ax_element("AXWebArea", web_area, {{"AXChildren", children}});
  }

  testkit::SceneBuilder scene() {
    draw();
    testkit::SceneBuilder s(layout.scale());
    Json tree = testkit::ax_element(
        "AXApplication", std::nullopt,
        {{"AXChildren",
          {testkit::ax_element("AXWindow", std::nullopt,
                               {{"AXTitle", title},
                                {"AXChildren", {testkit::ax_element("AXGroup", std::nullopt, {{"AXChildren", {web_tree()}}})}}})}}});
    s.process(kChromePid, "Google Chrome", true, {{"ax", tree}});
    s.window(layout.entry(kMeetWindow, kChromePid, "Google Chrome", title));
    s.picture(kMeetWindow, layout.picture());
    return s;
  }
};

// The page element of a scene MeetPage built.
Json& web_area_of(testkit::SceneBuilder& s) {
  return s.doc()["processes"][0]["ax"]["AXChildren"][0]["AXChildren"][0]["AXChildren"][0];
}

}  // namespace

TEST(GoogleMeetAnalyzer, TilesAreNamedByTheirLowerLeftTextsAndSpeakByRingOrIndicator) {
  MeetPage m;
  auto scene = m.scene();
  scene.activate();
  testkit::ThreadRecords records;

  auto result = analyze_meeting();
  ASSERT_TRUE(result) << result.error().debug();
  const MeetingAnalysis& a = result->analysis;
  EXPECT_EQ(a.title, m.title);
  EXPECT_EQ(a.id, "abc-defg-hij");
  testkit::expect_half_size_jpeg(a.image, m.page());

  // findContours lists the outer contours from the bottom of the page up,
  // right to left within a row; nothing else orders them.
  struct Expected {
    std::size_t tile;
    std::string name;
    bool speaking;
  };
  const std::vector<Expected> expected = {
      {3, "Wide Person", true}, {2, " Member One ", false}, {1, "Indicator Person", true}, {0, "Ring Person", true}};
  ASSERT_EQ(a.attendees.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(a.attendees[i].name, expected[i].name);
    EXPECT_EQ(a.attendees[i].is_speaking, expected[i].speaking);
    testkit::expect_half_size_jpeg(a.attendees[i].image, m.page()(m.tiles[expected[i].tile].rect));
  }

  EXPECT_EQ(records.count("DEBUG Device scale factor: 2x"), 1u);
  EXPECT_EQ(records.count("DEBUG AXWebArea bounds: x=120, y=200, width=1240, height=600"), 1u);
  EXPECT_EQ(records.count("DEBUG Found 4 text elements (relative coordinates)"), 1u);
  EXPECT_EQ(records.count("DEBUG Found 5 ROI regions"), 1u);
  // The wide tile's 200 x 48 search region cannot hold the template; its ring still counts.
  EXPECT_EQ(records.count("DEBUG Indicator detection failed: Search region 200x48 is smaller than the 50x50 indicator template"),
            1u);
}

TEST(GoogleMeetAnalyzer, TextsAreCleanedButNotTrimmed) {
  EXPECT_EQ(normalize_ax_text("\tA\u00A0B\u0007C\u0085\u2028D\u009F\u007F"), " A BC  D");
  EXPECT_EQ(normalize_ax_text(replace_bidi_controls("\u202AMember One\u202C")), " Member One ");
  EXPECT_EQ(extract_meeting_id("Meet - abc-defg-hij - Google Chrome"), "abc-defg-hij");
  EXPECT_EQ(extract_meeting_id("Meet - Weekly sync"), std::nullopt);

  struct Case {
    const char* text;
    bool left_out;
  };
  const Case cases[] = {
      {"12:45", true}, {"9:05", true}, {"\u0661\u0662:\u0664\u0665", true}, {"AM", true}, {"PM", true},
      {"pm", false}, {"1,234", true}, {"1 2.3", true}, {"\u0663", true}, {"2 others", true}, {"1 other", true},
      {"Presentation", true}, {"Member One joined", true}, {"TURN ON MIC", true}, {"Member One", false},
      {"12:45 Member", false},
  };
  for (const auto& c : cases) {
    const bool matched = re2::RE2::PartialMatch(c.text, CLOCK_TEXT_REGEX()) ||
                         re2::RE2::PartialMatch(c.text, NUMERIC_TEXT_REGEX()) ||
                         re2::RE2::PartialMatch(c.text, NON_NAME_TEXT_REGEX());
    EXPECT_EQ(matched, c.left_out) << c.text;
  }
}

TEST(GoogleMeetAnalyzer, TheMeetingWindowIsTheFirstMeetTitledWindowOfThePidOrItsParent) {
  struct Case {
    const char* what;
    std::vector<Json> windows;  // number, owner, title, minimized, capturable
    std::int32_t pid;
    Result<std::uint32_t> expected;
  };
  auto w = [](std::uint32_t n, std::int32_t owner, const char* title, bool minimized = false, bool capturable = true) {
    Json e = {{"kCGWindowNumber", n}, {"kCGWindowOwnerPID", owner}, {"kCGWindowOwnerName", "Google Chrome"},
              {"kCGWindowName", title}, {"kCGWindowIsOnscreen", !minimized}, {"kCGWindowLayer", minimized ? -1 : 0},
              {"kCGWindowSharingState", capturable ? 1 : 0}};
    return e;
  };
  const auto none = fail("No suitable Chrome recording window found");
  const Case cases[] = {
      {"the prefix", {w(1, kChromePid, "Meet - Weekly sync")}, kChromePid, 1u},
      {"the code", {w(1, kChromePid, "Inbox"), w(2, kChromePid, "x abc-defg-hij")}, kChromePid, 2u},
      {"the prefix in any case", {w(1, kChromePid, "MEET - x")}, kChromePid, 1u},
      {"no code in capitals", {w(1, kChromePid, "ABC-DEFG-HIJ")}, kChromePid, none},
      {"the renderer's parent", {w(1, kChromePid, "Meet - x")}, kRendererPid, 1u},
      {"minimized", {w(1, kChromePid, "Meet - x", true)}, kChromePid, none},
      {"only the first is tried", {w(1, kChromePid, "Meet - a", false, false), w(2, kChromePid, "Meet - b")}, kChromePid, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::SceneBuilder s;
    s.process(kChromePid, "Google Chrome");
    s.process(kRendererPid, "Google Chrome Helper", false, {{"ppid", kChromePid}});
    for (const auto& e : c.windows) s.window(e);
    s.activate();
    EXPECT_EQ(find_chrome_meeting_window(c.pid), c.expected);
  }
}

TEST(GoogleMeetAnalyzer, FailuresNameTheirCause) {
  MeetPage m;
  {
    auto scene = m.scene();
    scene.fault({{"call", "CGWindowListCopyWindowInfo"}, {"options", {"kCGWindowListOptionOnScreenOnly"}}});
    scene.activate();
    EXPECT_EQ(find_chrome_meeting_window(kChromePid).error(),
              Error("Failed to list the on-screen windows").context("Failed to get all windows"));
    EXPECT_EQ(analyze_google_meet().error(), Error("No active Google Meet session found"));
  }
  {
    // A page wholly outside the window's picture is empty.
    auto scene = m.scene();
    web_area_of(scene)["AXPosition"] = {{"point", {900, 120}}};
    scene.activate();
    auto result = analyze_google_meet();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to extract meeting features");
    ASSERT_GE(result.error().causes().size(), 2u);
    EXPECT_EQ(result.error().causes()[0], "Failed to extract ROI regions");
  }
  {
    auto scene = m.scene();
    scene.doc()["processes"][0]["ax"]["AXChildren"][0]["AXChildren"] = Json::array();
    scene.activate();
    EXPECT_EQ(analyze_google_meet().error(), Error("AXWebArea not found"));
  }
  {
    auto scene = m.scene();
    web_area_of(scene).erase("AXSize");
    scene.activate();
    EXPECT_EQ(analyze_google_meet().error(), Error("Failed to get AXWebArea bounds"));
  }
}

TEST(GoogleMeetAnalyzer, TheTemplateIsOurDrawingBuiltOnceWhenFirstUsesRace) {
  const IndicatorTemplate* seen[2] = {};
  std::thread a([&] { seen[0] = &load_indicator_template(); });
  std::thread b([&] { seen[1] = &load_indicator_template(); });
  a.join();
  b.join();
  ASSERT_EQ(seen[0], seen[1]);
  const IndicatorTemplate& t = *seen[0];
  ASSERT_EQ(t.width, 50);
  ASSERT_EQ(t.height, 50);
  ASSERT_EQ(t.bgr.size(), 50u * 50u * 3u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &t.bgr[(static_cast<std::size_t>(y) * 50 + x) * 3];
    return cv::Vec3b(p[0], p[1], p[2]);
  };
  const cv::Vec3b white(255, 255, 255), disc(250, 199, 168), bar(111, 46, 18);
  for (auto [x, y] : {std::pair{0, 0}, {49, 0}, {0, 49}, {49, 49}}) EXPECT_EQ(pixel(x, y), white);
  EXPECT_EQ(pixel(25, 2), disc);
  EXPECT_EQ(pixel(25, 14), bar);  // the middle bar reaches higher than the outer two
  EXPECT_EQ(pixel(15, 14), disc);
  EXPECT_EQ(pixel(15, 25), bar);
  EXPECT_EQ(pixel(35, 25), bar);
}

TEST(GoogleMeetAnalyzer, PatternsAreBuiltOnceWhenFirstUsesRace) {
  const re2::RE2* seen[2][3] = {};
  auto use = [](const re2::RE2** out) {
    out[0] = &CLOCK_TEXT_REGEX();
    out[1] = &NUMERIC_TEXT_REGEX();
    out[2] = &NON_NAME_TEXT_REGEX();
  };
  std::thread a(use, seen[0]);
  std::thread b(use, seen[1]);
  a.join();
  b.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[0][i], seen[1][i]);
    EXPECT_TRUE(seen[0][i]->ok()) << seen[0][i]->error();
  }
}
