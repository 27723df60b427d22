#include "platform/scene.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio_io/signal.hpp"
#include "platform/four_cc.hpp"

using namespace tarvex;
using namespace tarvex::platform;

TEST(Scene, BuiltInSceneGrantsEverythingAndHasDefaultDevices) {
  Scene s = builtin_scene();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.audio.backend, AudioBackend::Simulated);
  for (const auto* p : {&s.permissions.microphone, &s.permissions.screen_capture, &s.permissions.system_audio,
                        &s.permissions.accessibility})
    EXPECT_EQ(p->status, PermissionState::Authorized);
  ASSERT_TRUE(s.audio.default_input && s.audio.default_output);
  const SceneDevice* mic = s.find_device(*s.audio.default_input);
  const SceneDevice* out = s.find_device(*s.audio.default_output);
  ASSERT_TRUE(mic && out);
  EXPECT_EQ(mic->nominal_sample_rate, 48000);
  EXPECT_EQ(out->nominal_sample_rate, 48000);
  EXPECT_EQ(mic->input->source.kind, SignalSpec::Kind::Silence);
  EXPECT_EQ(s.audio.default_system_output, s.audio.default_output);
  EXPECT_EQ(out->transport, four_cc("bltn"));
}

TEST(Scene, ParsesDevicesPermissionsFaultsAndEvents) {
  auto s = load_scene_from_json(R"({
    "version": 1,
    "audio": {
      "pacing": {"speed": 8},
      "devices": [
        {"id": 5, "name": "USB Mic", "transport": "usb ", "nominal_sample_rate": 44100,
         "input": {"configs": [{"channels": 2, "min_sample_rate": 8000, "max_sample_rate": 96000, "sample_format": "i16",
                                "buffer_size": "unknown"}],
                   "source": {"kind": "wav", "path": "speech.wav", "at_end": "loop"}},
         "faults": [{"kind": "stall", "after_buffers": 3}]}
      ],
      "default_input": 5
    },
    "permissions": {"microphone": {"status": "not_determined", "on_request": "denied"}, "accessibility": 9,
                    "tcc": {"missing_symbols": ["TCCAccessRequest"]}},
    "core_audio": {"faults": [{"call": "AudioObjectGetPropertyData", "selector": "uid ", "status": "!obj", "count": 1}]},
    "events": [{"at_ms": 20, "kind": "nominal_sample_rate", "device": 5, "sample_rate": 48000}],
    "windows": [{"title": "kept for other readers"}]
  })", "/scenes");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->audio.pacing.speed, 8);
  const auto& d = s->audio.devices.at(0);
  EXPECT_EQ(d.transport, four_cc("usb "));
  ASSERT_TRUE(d.input);
  const auto& r = d.input->configs.at(0);
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.min_sample_rate, 8000u);
  EXPECT_EQ(r.max_sample_rate, 96000u);
  EXPECT_FALSE(r.buffer_size.has_value());
  EXPECT_EQ(r.sample_format, audio_io::SampleFormat::I16);
  EXPECT_EQ(d.input->source.path, std::filesystem::path("/scenes/speech.wav"));
  EXPECT_EQ(d.input->source.at_end, SignalSpec::AtEnd::Loop);
  EXPECT_EQ(d.faults.at(0).kind, DeviceFault::Kind::Stall);
  EXPECT_EQ(s->permissions.microphone.status, PermissionState::NotDetermined);
  EXPECT_EQ(s->permissions.microphone.on_request, PermissionState::Denied);
  EXPECT_EQ(s->permissions.accessibility.raw_status, 9);
  EXPECT_EQ(s->permissions.tcc.missing_symbols, std::vector<std::string>{"TCCAccessRequest"});
  ASSERT_EQ(s->core_audio_faults.size(), 1u);
  EXPECT_EQ(s->core_audio_faults[0].status, static_cast<std::int32_t>(four_cc("!obj")));
  EXPECT_EQ(s->core_audio_faults[0].selector, four_cc("uid "));
  ASSERT_EQ(s->events.size(), 1u);
  EXPECT_EQ(s->events[0].kind, SceneEvent::Kind::NominalSampleRate);
  EXPECT_EQ(s->document["windows"][0]["title"], "kept for other readers");
}

TEST(Scene, RejectsMalformedScenesWithTheirPlace) {
  struct Bad {
    const char* json;
    const char* message_part;
  };
  const Bad cases[] = {
      {R"({})", "missing \"version\""},
      {R"({"version": 2})", "unsupported scene version 2"},
      {R"({"version": 1, "audio": {"devcies": []}})", "audio: unknown key \"devcies\""},
      {R"({"version": 1, "audio": {"devices": [{"id": 3}, {"id": 3}]}})", "duplicate device id"},
      {R"({"version": 1, "audio": {"devices": [{"id": 3}], "default_input": 4}})", "no device with id 4"},
      {R"({"version": 1, "permissions": {"microphone": "maybe"}})", "unknown permission state \"maybe\""},
      {R"({"version": 1, "audio": {"devices": [{"id": 3, "input": {"source": {"kind": "wav"}}}]}})",
       "a wav signal needs a path"},
      {R"({"version": 1, "audio": {"devices": [{"id": 3, "faults": [{"kind": "explode"}]}]}})",
       "unknown device fault \"explode\""},
      {R"({"version": 1, "audio": {"devices": [{"id": 3, "input": {"source": {"kind": "tone", "clock": "wall"}}}]}})",
       "expected \"stream\" or \"scene\""},
      {R"({"version": 1,)", "Failed to parse scene"},
  };
  for (const auto& c : cases) {
    auto s = load_scene_from_json(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.message_part), std::string::npos) << s.error().message();
  }
}

TEST(Scene, FileResolvesPathsAgainstItsFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("scene-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "scene.json") << R"({"version": 1, "audio": {"devices": [
      {"id": 9, "input": {"source": {"kind": "wav", "path": "a.wav"}}}]}})";
  }
  auto s = load_scene_from_file(dir / "scene.json");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->audio.devices[0].input->source.path, dir / "a.wav");
  EXPECT_FALSE(load_scene_from_file(dir / "missing.json"));
  std::filesystem::remove_all(dir);
}

TEST(Scene, ActivationResetsTheJournal) {
  activate_scene(builtin_scene());
  journal_record_permission_request({PermissionKind::Microphone, true, PermissionState::Authorized});
  EXPECT_EQ(journal_snapshot().permission_requests.size(), 1u);
  auto before = scene_generation();
  activate_scene(builtin_scene());
  EXPECT_GT(scene_generation(), before);
  EXPECT_TRUE(journal_snapshot().permission_requests.empty());
}

// A signal on the scene's clock plays what sounds at its stream's start; one
// on the stream's clock starts from its beginning. A 10 Hz tone is at its
// peak 25 ms in.
TEST(Scene, SignalsOnTheScenesClockStartAtTheMomentTheirStreamStarts) {
  activate_scene(builtin_scene());
  auto spec = parse_signal_spec(nlohmann::json::parse(R"({"kind": "tone", "frequency": 10, "amplitude": 0.5,
      "clock": "scene", "channels": [{"kind": "tone", "frequency": 10, "amplitude": 0.5},
                                     {"kind": "tone", "frequency": 10, "amplitude": 0.5, "clock": "stream"}]})"),
                                "source", {});
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->channels[0].clock, SignalSpec::Clock::Scene);
  EXPECT_EQ(spec->channels[1].clock, SignalSpec::Clock::Stream);
  auto gen = audio_io::SignalGenerator::create(*spec, 48000, 2);
  ASSERT_TRUE(gen);
  const std::uint64_t at = scene_activated_ns() + 25'000'000;
  (*gen)->start_at(at);
  float frame[2];
  (*gen)->read(frame, 1);
  EXPECT_NEAR(frame[0], 0.5f, 1e-4);
  EXPECT_NEAR(frame[1], 0.0f, 1e-4);
  // A later start never goes back in the signal.
  (*gen)->start_at(scene_activated_ns());
  (*gen)->read(frame, 1);
  EXPECT_NEAR(frame[0], 0.5f, 1e-3);
}
