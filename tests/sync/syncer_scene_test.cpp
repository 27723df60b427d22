// The syncer on the real capture sources: the scene's simulated microphone and
// the system-audio tap, each playing a WAV file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio.hpp"
#include "platform/core_audio_internal.hpp"
#include "platform/scene.hpp"
#include "record/microphone.hpp"
#include "record/system.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"
#include "support/wait.hpp"
#include "sync/log_capture.hpp"
#include "sync/syncer.hpp"
#include "sync/syncer_support.hpp"

using namespace tarvex;
using namespace tarvex::testing;
using tarvex::testkit::write_wav;
using namespace std::chrono_literals;

namespace {

// The system recorder never hands out the tap's first packet and the syncer
// drops each source's first chunk, so with microphone buffers twice as long as
// the tap's both tracks begin 960 frames into their files: the delay between
// the files is the delay between the tracks.
std::string scene(const std::string& mic_wav, const std::string& sys_wav) {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": 4}}, "devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "sample_format": "f32", "buffer_frames": 960,
                   "source": {{"kind": "wav", "path": "{}"}}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {{"kind": "wav", "path": "{}"}}, "sample_rate": 48000, "buffer_frames": 480}}}}}})",
                     mic_wav, sys_wav);
}

// Every stream built in this scene has been dropped again (the white noise's
// output stream ends on its own thread shortly after the system recorder).
bool all_streams_dropped() {
  std::set<std::uint64_t> open;
  for (const auto& s : platform::journal_snapshot().streams) {
    if (s.event == platform::StreamRecord::Event::Built) open.insert(s.stream_id);
    if (s.event == platform::StreamRecord::Event::Dropped) open.erase(s.stream_id);
  }
  return open.empty();
}

}  // namespace

// Speech on the system output; on the microphone the same speech 600 samples
// late (or early) with its own noise 40 dB down.
TEST(SyncerOnCaptureSources, EchoDelayIsFoundAndRemoved) {
  struct Case {
    std::string name;
    std::size_t mic_delay, sys_delay;
    std::string realign;  // the realignment line, empty for none
  };
  const Case cases[] = {
      {"microphone late", 600, 0,
       "Realigning: Microphone is ahead by 0.012500s, discarding 600 microphone samples (12.50 ms)"},
      {"system audio late", 0, 600,
       "Realigning: System audio is ahead by 0.012500s, discarding 600 system samples (12.50 ms)"},
      {"equal", 0, 0, ""},
  };
  const auto speech = speech_passage_at(48000, 8.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    write_wav(dir.file("mic.wav"), with_noise(delay_by(speech, c.mic_delay), -40.0, 21), 48000);
    write_wav(dir.file("sys.wav"), delay_by(speech, c.sys_delay), 48000);
    platform::use_scene_for_testing(scene(dir.file("mic.wav"), dir.file("sys.wav")));
    LogCapture logs;

    auto mic = microphone_recorder_new();
    ASSERT_TRUE(mic) << mic.error().message();
    auto sys = system_recorder_new();
    ASSERT_TRUE(sys) << sys.error().message();
    std::vector<SyncedChunk> chunks;
    {
      auto syncer = audio_track_syncer_new(std::move(*mic), std::move(*sys), 8, false);
      ASSERT_TRUE(syncer) << syncer.error().message();
      while (chunks.size() < 48) {
        auto chunk = syncer_next_chunk(*syncer);
        ASSERT_TRUE(chunk);
        chunks.push_back(std::move(*chunk));
      }
    }
    // Dropping the syncer stopped both sources.
    EXPECT_TRUE(logs.contains("Dropping AudioTrackSyncer"));
    EXPECT_TRUE(testkit::eventually(all_streams_dropped, 10s, 10ms));
    EXPECT_TRUE(platform::core_audio_internal::objects_of_class(platform::kAudioTapClassID).empty());

    EXPECT_TRUE(logs.contains("Speaker detected: true"));
    if (c.realign.empty()) {
      EXPECT_FALSE(logs.contains("Realigning"));
    } else {
      EXPECT_EQ(logs.count(c.realign), 1u);
      EXPECT_TRUE(logs.contains("Realignment completed successfully"));
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].echo_cancellation, i >= 7) << i;
    for (std::size_t i = 1; i < chunks.size(); ++i)
      EXPECT_EQ(chunks[i].timestamp_ns, chunks[0].timestamp_ns + i * 128'000'000u);

    // Later analyses find the tracks within 1 ms, and the raw tracks line up.
    std::vector<float> taus;
    const std::string key = "Echo detector: Echo detected, tau: ";
    for (const auto& l : logs.lines())
      if (auto at = l.find(key); at != std::string::npos) taus.push_back(std::strtof(l.c_str() + at + key.size(), nullptr));
    ASSERT_GE(taus.size(), 4u);
    for (std::size_t i = 1; i < taus.size(); ++i) EXPECT_LE(std::abs(taus[i]), 0.001f) << i;
    std::vector<float> mic_raw, sys_raw;
    for (std::size_t i = 16; i < chunks.size(); ++i) {
      mic_raw.insert(mic_raw.end(), chunks[i].mic_raw_samples.begin(), chunks[i].mic_raw_samples.end());
      sys_raw.insert(sys_raw.end(), chunks[i].sys_raw_samples.begin(), chunks[i].sys_raw_samples.end());
    }
    EXPECT_LE(std::abs(best_lag(mic_raw, sys_raw, 400)), 1);
  }
  platform::activate_scene(platform::builtin_scene());
}
