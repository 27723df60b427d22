// The meeting monitor through the host tool: the `state` events' meeting_app
// follows the conferencing application that holds both audio directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

using namespace tarvex;

namespace {

struct HostRun {
  std::vector<nlohmann::json> states;
  std::vector<std::pair<double, std::string>> monitor_records;  // seconds (UTC), message
};

// Seconds since the epoch of a log line's "2026-01-31T09:05:07.123456Z".
std::optional<double> line_time(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail() || line.size() < 27 || line[19] != '.') return std::nullopt;
  return static_cast<double>(timegm(&tm)) + std::stod(line.substr(19, 7));
}

// Runs the recorder on a scene of tests/data/scenes for `ms` with no command.
HostRun run_host(const std::string& scene, int ms) {
  const std::string command = "TARVEX_RECORDER_SCENE='" + std::string(TARVEX_SOURCE_DIR) + "/tests/data/scenes/" + scene +
                              "' TARVEX_RECORDER_LOG_LEVEL=debug NO_COLOR=1 '" + TARVEX_HOST_BIN + "' --recorder '" +
                              TARVEX_RECORDER_BIN + "' --wait-ms " + std::to_string(ms);
  testkit::CommandResult r = testkit::run_command(command);
  EXPECT_EQ(r.status, 0) << r.output;
  HostRun run;
  std::istringstream lines(r.output);
  const std::string monitor = "tarvex_recorder::meeting_analyzer::monitor: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) {
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (ev.contains("state")) run.states.push_back(ev["state"]);
    } else if (auto at = line.find(monitor); at != std::string::npos) {
      if (auto t = line_time(line)) run.monitor_records.emplace_back(*t, line.substr(at + monitor.size()));
    }
  }
  return run;
}

std::optional<double> first_record(const HostRun& run, const std::string& message) {
  for (const auto& [t, m] : run.monitor_records)
    if (m == message) return t;
  return std::nullopt;
}

}  // namespace

TEST(MeetingMonitorThroughTheHost, ZoomOnBothDirectionsBecomesTheMeetingAppAfterFiveSeconds) {
  // Long enough for a state event after the confirmation on a slow build.
  HostRun run = run_host("zoom_meeting.json", 15000);
  auto seen = first_record(run, "New state detected: None -> Some(Zoom), starting 5s debounce");
  auto confirmed = first_record(run, "Meeting state changed (after 5s debounce): None -> Some(Zoom)");
  ASSERT_TRUE(seen && confirmed) << run.monitor_records.size() << " monitor records";
  EXPECT_GE(*confirmed - *seen, 5.0);
  EXPECT_LT(*confirmed - *seen, 6.5) << "confirmed at the first cycle after five seconds";

  ASSERT_FALSE(run.states.empty());
  EXPECT_TRUE(run.states.front()["meeting_app"].is_null());
  EXPECT_EQ(run.states.back()["meeting_app"], "Zoom");
  // Once Zoom, always Zoom; and not within 4 s of the first state event,
  // which comes about 0.3 s after the first sighting.
  const auto first_ts = run.states.front()["timestamp"].get<std::uint64_t>();
  bool zoom = false;
  for (const auto& s : run.states) {
    if (s["meeting_app"] == "Zoom") {
      zoom = true;
      EXPECT_GE(s["timestamp"].get<std::uint64_t>() - first_ts, 4'000'000'000u);
    }
    if (zoom) {
      EXPECT_EQ(s["meeting_app"], "Zoom");
    }
  }
}

TEST(MeetingMonitorThroughTheHost, ZoomWhoseInputStopsAtThreeSecondsIsNeverConfirmed) {
  // Past the 5 s debounce with room for a slow start: the input stays stopped,
  // so a longer run can only show more of what must not happen.
  HostRun run = run_host("zoom_input_stops.json", 9000);
  ASSERT_TRUE(first_record(run, "New state detected: None -> Some(Zoom), starting 5s debounce"));
  EXPECT_TRUE(first_record(run, "State reverted to confirmed state: None, canceling pending change"));
  ASSERT_FALSE(run.states.empty());
  for (const auto& s : run.states) EXPECT_TRUE(s["meeting_app"].is_null()) << s.dump();
}
