#include "record/microphone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "clock.hpp"
#include "platform/core_audio.hpp"
#include "platform/mach_time.hpp"
#include "platform/scene.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/wav.hpp"

using namespace tarvex;
using namespace std::chrono_literals;
using audio_io::SampleFormat;
using audio_io::SupportedStreamConfigRange;

namespace {

// One input device (id 5) and the given pieces of its description.
std::string mic_scene(const std::string& input, const std::string& extra_device = "", double speed = 20,
                      std::uint32_t nominal = 48000) {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": {}}}, "devices": [
      {{"id": 5, "name": "Test Mic", "nominal_sample_rate": {}, "input": {} {}}},
      {{"id": 6, "name": "Speakers", "output": {{}}}}],
      "default_input": 5, "default_output": 6}}}})",
                     speed, nominal, input, extra_device);
}

AudioChunk expect_chunk(ChunkRead r) {
  if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << "error: " << e->message();
  if (std::holds_alternative<EndOfStream>(r)) ADD_FAILURE() << "end of stream";
  auto* c = std::get_if<AudioChunk>(&r);
  return c ? *c : AudioChunk{};
}

}  // namespace

TEST(MicrophoneConfig, RangeChoice) {
  auto r = [](std::uint16_t ch, std::uint32_t lo, std::uint32_t hi, SampleFormat f = SampleFormat::F32,
              audio_io::BufferSize b = std::nullopt) { return SupportedStreamConfigRange{ch, lo, hi, b, f}; };
  struct Case {
    const char* name;
    std::vector<SupportedStreamConfigRange> ranges;
    std::optional<std::pair<std::uint16_t, std::uint32_t>> chosen;
    audio_io::BufferSize buffer = std::nullopt;
  };
  const Case cases[] = {
      {"fewest channels, then lowest minimum rate", {r(2, 44100, 44100), r(1, 48000, 48000), r(1, 16000, 16000)}, {{1, 16000}}},
      {"a continuous range opens at its maximum", {r(1, 8000, 96000)}, {{1, 96000}}},
      {"only 16-bit integer ranges", {r(1, 48000, 48000, SampleFormat::I16), r(2, 44100, 44100, SampleFormat::I16)}, std::nullopt},
      {"non-float ranges are left out", {r(1, 8000, 8000, SampleFormat::I16), r(2, 48000, 48000)}, {{2, 48000}}},
      {"the device's order breaks ties",
       {r(1, 44100, 48000, SampleFormat::F32, audio_io::BufferSizeRange{64, 512}), r(1, 44100, 96000)},
       {{1, 48000}},
       audio_io::BufferSizeRange{64, 512}},
      {"nothing listed", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_microphone_config(c.ranges);
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (!got) continue;
    EXPECT_EQ(got->channels, c.chosen->first);
    EXPECT_EQ(got->sample_rate, c.chosen->second);
    EXPECT_EQ(got->sample_format, SampleFormat::F32);
    EXPECT_EQ(got->buffer_size, c.buffer);
  }
}

TEST(MicrophoneConfig, StereoFramesAreAveraged) {
  const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f};
  EXPECT_EQ(downmix_to_mono(stereo, 4, 2), (std::vector<float>{0.0f, 0.5f}));
  const float mono[] = {0.25f, -1.0f};
  EXPECT_EQ(downmix_to_mono(mono, 2, 1), (std::vector<float>{0.25f, -1.0f}));
}

// Chunks of simulated sources: consecutive indexes, timestamps that pass the
// validator, the device's rate, and the source's audio averaged to mono.
TEST(MicrophoneRecorder, DeliversValidatedMonoChunks) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t buffer;
  };
  for (const Case c : {Case{48000, 1, 512}, Case{44100, 1, 441}, Case{48000, 2, 480}, Case{44100, 2, 512}}) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", c.rate, c.channels));
    test_support::LogCapture logs;
    // Left: a 1 kHz tone of 0.5; right (when there is one): silence.
    std::string source = c.channels == 1
                             ? R"({"kind": "tone", "frequency": 1000, "amplitude": 0.5})"
                             : R"({"channels": [{"kind": "tone", "frequency": 1000, "amplitude": 0.5}, "silence"]})";
    platform::use_scene_for_testing(mic_scene(
        fmt::format(R"({{"configs": [{{"channels": {}, "sample_rate": {}}}], "channels": {}, "buffer_frames": {}, "source": {}}})",
                    c.channels, c.rate, c.channels, c.buffer, source),
        "", 20, c.rate));
    std::uint64_t before = monotonic_now_ns();
    auto rec = microphone_recorder_new();
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_TRUE(logs.contains("Found input device: Ok(\"Test Mic\")"));
    EXPECT_TRUE(logs.contains("Default microphone device: Ok(\"Test Mic\")"));
    EXPECT_TRUE(logs.contains(fmt::format("Microphone config: SupportedStreamConfig {{ channels: {}, sample_rate: {}, "
                                          "buffer_size: Range {{ min: 14, max: 4096 }}, sample_format: F32 }}",
                                          c.channels, c.rate)));
    const double gain = c.channels == 1 ? 0.5 : 0.25;
    std::uint64_t frame = 0, prev_ts = 0;
    for (std::uint64_t i = 0; i < 60; ++i) {
      AudioChunk ch = expect_chunk((*rec)->read_chunk());
      ASSERT_EQ(ch.index, i);
      ASSERT_EQ(ch.sample_rate, c.rate);
      ASSERT_EQ(ch.samples.size(), c.buffer);
      if (i == 0) {
        EXPECT_GE(ch.timestamp_ns + 1'000'000, before);
      } else {
        std::uint64_t step = ch.timestamp_ns - prev_ts;
        EXPECT_NEAR(static_cast<double>(step), c.buffer * 1e9 / c.rate, 2.0);
      }
      prev_ts = ch.timestamp_ns;
      for (std::size_t k = 0; k < ch.samples.size(); ++k, ++frame) {
        double want = gain * std::sin(2 * std::numbers::pi * 1000.0 * frame / c.rate);
        ASSERT_NEAR(ch.samples[k], want, 1e-5) << "frame " << frame;
      }
    }
    EXPECT_EQ(logs.count("ERROR"), 0u);
  }
}

TEST(MicrophoneRecorder, NonFiniteSamplesAreZeroAndNamedInOneWarnWhenTheRecorderIsDropped) {
  testkit::TempDir dir;
  std::vector<float> wav(4800);
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<float>(0.4 * std::sin(i / 10.0));
  const std::vector<std::size_t> bad = {5, 480, 481, 2000, 4799};
  for (std::size_t k = 0; k < bad.size(); ++k) wav[bad[k]] = k % 2 ? INFINITY : (k % 3 ? -INFINITY : NAN);
  testkit::write_float_wav_bits(dir.file("mic.wav"), wav, 48000);
  platform::use_scene_for_testing(mic_scene(fmt::format(R"({{"buffer_frames": 480, "source": {{"kind": "wav", "path": "{}"}}}})",
                                                        dir.file("mic.wav"))));
  test_support::LogCapture logs;
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec) << rec.error().message();
  std::vector<float> got;
  while (got.size() < wav.size()) {
    AudioChunk ch = expect_chunk((*rec)->read_chunk());
    ASSERT_FALSE(ch.samples.empty());
    got.insert(got.end(), ch.samples.begin(), ch.samples.end());
  }
  for (std::size_t i = 0; i < wav.size(); ++i) {
    const bool replaced = std::find(bad.begin(), bad.end(), i) != bad.end();
    ASSERT_EQ(got[i], replaced ? 0.0f : wav[i]) << i;
  }
  EXPECT_EQ(logs.count("non-finite"), 0u);
  rec->reset();
  EXPECT_EQ(logs.matching("non-finite"),
            (std::vector<std::string>{"WARN tarvex_recorder::record::microphone: Replaced 5 non-finite samples (NaN or "
                                      "infinity) by 0 source=\"Microphone\""}));
}

TEST(MicrophoneRecorder, TimestampsAreHostTimeUnderAnyTimebase) {
  platform::set_timebase_for_testing(125, 3);
  platform::use_scene_for_testing(mic_scene(R"({"buffer_frames": 480})", "", 1));
  std::uint64_t before = monotonic_now_ns();
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec);
  AudioChunk first = expect_chunk((*rec)->read_chunk());
  std::uint64_t after = monotonic_now_ns();
  platform::set_timebase_for_testing(1, 1);
  // Stamped with the buffer's start, on the host clock in nanoseconds.
  EXPECT_GE(first.timestamp_ns + 1'000'000, before);
  EXPECT_LE(first.timestamp_ns, after);
}

TEST(MicrophoneRecorder, TimesOutAfterTwoSecondsWithoutAudio) {
  test_support::LogCapture logs;
  platform::use_scene_for_testing(mic_scene(R"({})", R"(, "faults": [{"kind": "stall", "after_buffers": 3}])"));
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec);
  for (int i = 0; i < 3; ++i) expect_chunk((*rec)->read_chunk());
  for (int round = 0; round < 2; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    ChunkRead r = (*rec)->read_chunk();
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(std::holds_alternative<Error>(r));
    EXPECT_EQ(std::get<Error>(r).message(), "Microphone audio timeout");
    EXPECT_GE(waited, 1900ms);
  }
  EXPECT_EQ(logs.count("ERROR tarvex_recorder::record::microphone: Microphone audio timeout "
                       "error_type=\"microphone_audio_timeout\" timeout_ms=2000"),
            2u);
}

TEST(MicrophoneRecorder, StopIsIdempotentAndEndsTheStream) {
  test_support::LogCapture logs;
  platform::use_scene_for_testing(mic_scene(R"({})", "", 1));
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec);
  expect_chunk((*rec)->read_chunk());
  (*rec)->stop();
  (*rec)->stop();
  EXPECT_EQ(logs.count("Stopping microphone recorder"), 1u);
  // Whatever was queued, then the end, and the end again.
  int chunks = 0;
  for (;;) {
    ChunkRead r = (*rec)->read_chunk();
    if (std::holds_alternative<EndOfStream>(r)) break;
    ASSERT_TRUE(std::holds_alternative<AudioChunk>(r));
    ASSERT_LT(++chunks, 20);
  }
  EXPECT_TRUE(std::holds_alternative<EndOfStream>((*rec)->read_chunk()));
  auto j = platform::journal_snapshot();
  ASSERT_GE(j.streams.size(), 3u);
  EXPECT_EQ(j.streams[0].event, platform::StreamRecord::Event::Built);
  EXPECT_EQ(j.streams[1].event, platform::StreamRecord::Event::Started);
  EXPECT_EQ(j.streams[2].event, platform::StreamRecord::Event::Paused);
  EXPECT_TRUE(j.streams[0].input);
  EXPECT_EQ(j.streams[0].device, 5u);
  rec->reset();
  EXPECT_TRUE(logs.contains("Dropping microphone stream"));
  j = platform::journal_snapshot();
  EXPECT_EQ(j.streams.back().event, platform::StreamRecord::Event::Dropped);
}

TEST(MicrophoneRecorder, ReportsABackedUpBufferEveryHundredMessages) {
  test_support::LogCapture logs;
  platform::use_scene_for_testing(mic_scene(R"({"buffer_frames": 64})"));
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec);
  std::this_thread::sleep_for(300ms);
  (*rec)->stop();
  int chunks = 0;
  while (std::holds_alternative<AudioChunk>((*rec)->read_chunk())) ++chunks;
  auto warnings = logs.matching("Microphone audio buffer is backed up: ");
  ASSERT_GE(chunks, 101) << "the unpaced device delivered too little to test with";
  ASSERT_FALSE(warnings.empty());
  // The backlog shrinks by one per read: every hundred down to 100 is reported once.
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    auto n = std::stoul(warnings[i].substr(warnings[i].rfind(' ') + 1));
    EXPECT_EQ(n, (warnings.size() - i) * 100) << warnings[i];
  }
}

TEST(MicrophoneRecorder, UnpacedDeviceWaitsForTheReaderAndRunsAheadOfRealTime) {
  platform::use_scene_for_testing(mic_scene(R"({"buffer_frames": 480})", "", 0));
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec);
  // Nobody reads: the device stops a few dozen buffers ahead.
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  // 20 s of audio, far faster than real time.
  for (int i = 0; i < 2000; ++i) {
    expect_chunk((*rec)->read_chunk());
    ASSERT_FALSE(HasFailure()) << "read " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::this_thread::sleep_for(300ms);
  (*rec)->stop();
  int queued = 0;
  while (std::holds_alternative<AudioChunk>((*rec)->read_chunk())) ++queued;
  EXPECT_LE(queued, 40);
}

TEST(MicrophoneRecorder, SwitchesTheDeviceRateToTheChosenOne) {
  platform::use_scene_for_testing(mic_scene(R"({"configs": [{"sample_rate": 16000}]})",
                                            R"(, "available_sample_rates": [16000, 48000])"));
  auto rec = microphone_recorder_new();
  ASSERT_TRUE(rec) << rec.error().message();
  platform::AudioObjectPropertyAddress a{platform::kAudioDevicePropertyNominalSampleRate,
                                         platform::kAudioObjectPropertyScopeGlobal, 0};
  double rate = 0;
  platform::UInt32 size = sizeof rate;
  ASSERT_EQ(platform::AudioObjectGetPropertyData(5, &a, 0, nullptr, &size, &rate), 0);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(expect_chunk((*rec)->read_chunk()).sample_rate, 16000u);
}

TEST(MicrophoneRecorder, ConstructionFailures) {
  struct Case {
    const char* name;
    std::string scene;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"no input device",
       R"({"version": 1, "audio": {"devices": [{"id": 6, "output": {}}], "default_output": 6}})",
       "No input device available",
       "ERROR microphone_recorder_new: tarvex_recorder::record::microphone: No input device available error_type=\"no_input_device\""},
      {"configuration query fails", mic_scene(R"({})", R"(, "faults": [{"kind": "configs_error", "message": "boom"}])"),
       "Error while querying microphone configs",
       "Error while querying microphone configs error_type=\"query_configs_failed\" error_message=\"boom\""},
      {"only integer ranges", mic_scene(R"({"configs": [{"sample_format": "i16"}]})"), "No supported input config found",
       "No supported input config found error_type=\"no_supported_config\""},
      {"stream cannot be built", mic_scene(R"({})", R"(, "faults": [{"kind": "build_error", "message": "device busy"}])"),
       "device busy", ""},
      {"stream cannot start", mic_scene(R"({})", R"(, "faults": [{"kind": "start_error", "message": "no clock"}])"),
       "no clock", ""},
      {"device refuses the rate",
       mic_scene(R"({"configs": [{"sample_rate": 16000}]})",
                 R"(, "available_sample_rates": [16000, 48000], "rate_switch": "refuse")"),
       "Failed to set the nominal sample rate of device 5 to 16000 Hz (status 1852797029)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    platform::use_scene_for_testing(c.scene);
    auto rec = microphone_recorder_new();
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(), c.error);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    // Nothing was left open.
    for (const auto& s : platform::journal_snapshot().streams)
      if (s.event == platform::StreamRecord::Event::Built) {
        EXPECT_EQ(platform::journal_snapshot().streams.back().event, platform::StreamRecord::Event::Dropped);
        break;
      }
  }
}
