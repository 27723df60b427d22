#pragma once
// A meeting of each analyzed application whose window's accessibility tree is
// a diamond: element i has two children that are both element i + 1, so the
// tree has no cycle but 2^40 paths to its bottom element, which is a
// participant each time it is reached.
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meeting_analyzer/meeting_scene.hpp"

namespace tarvex::testkit {

struct DiamondMeeting {
  std::string name;
  std::string process;
  std::string window_title;
  Json app_children;  // the application element's; {"ref": "d0"} is the diamond's top
  Json leaf;          // the diamond's bottom element
};

inline void PrintTo(const DiamondMeeting& m, std::ostream* os) { *os << m.name; }

inline constexpr int kDiamondLevels = 40;
inline constexpr std::int32_t kDiamondPid = 4242;

inline std::vector<DiamondMeeting> diamond_meetings() {
  // Json::array: clang reads a braced single element as a copy of it.
  const Json top = Json::array({Json{{"ref", "d0"}}});
  return {
      {"zoom", "zoom.us", "Zoom Meeting",
       Json::array({ax_element("AXWindow", std::nullopt, {{"AXTitle", "Zoom Meeting"}, {"AXChildren", top}})}),
       ax_element("AXTabGroup", Box{110, 80, 120, 90}, {{"AXDescription", "Ann Lee, Computer audio unmuted"}})},
      {"google_meet", "Google Chrome", "Meet - abc-defg-hij - Google Chrome",
       Json::array({ax_element(
           "AXWindow", std::nullopt,
           {{"AXChildren", Json::array({ax_element("AXWebArea", Box{100, 50, 400, 300}, {{"AXChildren", top}})})}})}),
       ax_element("AXStaticText", Box{110, 80, 120, 20}, {{"AXValue", "Ann Lee"}})},
      {"slack", "Slack", "Huddle with Ann", Json::array({ax_element("AXWindow", std::nullopt, {{"AXChildren", top}})}),
       ax_element("AXGroup", Box{110, 80, 50, 50}, {{"AXDescription", "View Ann Lee's profile"}})},
  };
}

// The meeting's process (using both audio directions), its window and the
// window's picture.
inline SceneBuilder diamond_scene(const DiamondMeeting& m) {
  Json pool = Json::array();
  for (int i = 0; i < kDiamondLevels; ++i)
    pool.push_back({{"id", fmt::format("d{}", i)},
                    {"AXRole", "AXGroup"},
                    {"AXChildren", {{{"ref", fmt::format("d{}", i + 1)}}, {{"ref", fmt::format("d{}", i + 1)}}}}});
  Json bottom = m.leaf;
  bottom["id"] = fmt::format("d{}", kDiamondLevels);
  pool.push_back(std::move(bottom));

  WindowLayout layout({100, 50, 400, 300}, 2.0, cv::Scalar(40, 40, 40));
  SceneBuilder scene(layout.scale());
  scene.process(kDiamondPid, m.process, true,
                {{"ax", ax_element("AXApplication", std::nullopt, {{"AXChildren", m.app_children}, {"Pool", pool}})}});
  constexpr std::uint32_t kWindow = 50;
  scene.window(layout.entry(kWindow, kDiamondPid, m.process, m.window_title));
  scene.picture(kWindow, layout.picture());
  return scene;
}

}  // namespace tarvex::testkit
