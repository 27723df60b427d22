// The system-audio recorder on the stand-in's process tap: settling, the
// audio it hands out, format changes, stop and drop, the lock, white noise.
#include "record/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sndfile.h>

#include "clock.hpp"
#include "platform/core_audio_internal.hpp"
#include "platform/core_audio_tap.hpp"
#include "platform/core_foundation.hpp"
#include "platform/scene.hpp"
#include "record/system_tap/lib_log_capture.hpp"
#include "support/log_capture.hpp"
#include "support/wav.hpp"
#include "support/wait.hpp"

using namespace tarvex;
using namespace tarvex::platform;
using namespace std::chrono_literals;
using tarvex::test_support::LibLogCapture;
using tarvex::test_support::LogCapture;
namespace cai = tarvex::platform::core_audio_internal;
namespace cat = tarvex::platform::core_audio_tap_internal;

namespace {

constexpr const char* kSys = "tarvex_recorder::record::system: ";

std::string scene(const std::string& system_output, double speed = 8, const std::string& extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"pacing": {{"speed": {}}}, "devices": [
      {{"id": 80, "name": "Speakers", "uid": "BuiltInSpeakerDevice", "nominal_sample_rate": 48000,
        "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_output": 80, "system_output": {}}} {}}})",
                     speed, system_output, extra);
}

std::unique_ptr<SystemRecorder> start() {
  auto r = system_recorder_new();
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

AudioChunk expect_chunk(ChunkRead r) {
  if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << "error: " << e->message();
  if (std::holds_alternative<EndOfStream>(r)) ADD_FAILURE() << "end of stream";
  auto* c = std::get_if<AudioChunk>(&r);
  return c ? *c : AudioChunk{};
}

// A stereo WAV whose channels differ, so that a wrong channel layout shows.
struct TestWav {
  std::filesystem::path path;
  std::vector<float> left, right;
  std::vector<float> mono() const {
    std::vector<float> m(left.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = (left[i] + right[i]) / 2;
    return m;
  }
};

TestWav write_wav(std::uint32_t rate, double seconds) {
  TestWav w;
  w.path = std::filesystem::path(::testing::TempDir()) /
           fmt::format("system_output_{}_{}.wav", rate, ::testing::UnitTest::GetInstance()->random_seed());
  const std::size_t n = static_cast<std::size_t>(rate * seconds);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * (200 + 900 * t) / rate;  // a rising sweep
    w.left.push_back(static_cast<float>(0.5 * std::sin(phase)));
    w.right.push_back(noise(rng) + static_cast<float>(0.2 * std::sin(2 * M_PI * 3000 * t)));
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(w.path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> inter;
  for (std::size_t i = 0; i < n; ++i) {
    inter.push_back(w.left[i]);
    inter.push_back(w.right[i]);
  }
  sf_writef_float(f, inter.data(), static_cast<sf_count_t>(n));
  sf_close(f);
  return w;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// The white-noise output stream's journal entries on the output device.
struct NoiseTimes {
  std::optional<std::uint64_t> started, dropped;
};
NoiseTimes noise_times() {
  NoiseTimes t;
  for (const auto& s : journal_snapshot().streams) {
    if (s.input || s.device != 80) continue;
    if (s.event == StreamRecord::Event::Started && !t.started) t.started = s.host_ns;
    if (s.event == StreamRecord::Event::Dropped && !t.dropped) t.dropped = s.host_ns;
  }
  return t;
}

// Every output stream built in this scene has been dropped again. (A thread
// of an earlier scene may still drop its stream into this journal.)
bool all_output_streams_dropped() {
  std::set<std::uint64_t> open;
  for (const auto& s : journal_snapshot().streams) {
    if (s.input) continue;
    if (s.event == StreamRecord::Event::Built) open.insert(s.stream_id);
    if (s.event == StreamRecord::Event::Dropped) open.erase(s.stream_id);
  }
  return open.empty();
}

void expect_nothing_left() {
  EXPECT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
  EXPECT_TRUE(cai::objects_of_class(kAudioAggregateDeviceClassID).empty());
  EXPECT_EQ(cat::io_proc_count(), 0u);
  EXPECT_EQ(cai::listener_count(), 0u);
}

class SystemRecorderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    expect_nothing_left();
    // Let the detached white-noise threads end before the next test's scene.
    EXPECT_TRUE(testkit::eventually(all_output_streams_dropped, 10s, 5ms));
  }
};

}  // namespace

TEST_F(SystemRecorderTest, ChunksCarryTheSystemOutputAsMonoAtItsRate) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::uint32_t rate;
    const char* format;
    bool interleaved;
    std::string extra;        // more system_output keys
    std::string settled_by;   // the log line of the description that was accepted
  };
  const Case cases[] = {
      {"48 kHz float stereo", 48000, "f32", true, "", "Aggregate device description validation passed"},
      {"44.1 kHz int16 interleaved, the aggregate device describing 48 kHz float", 44100, "i16", true,
       R"(, "aggregate_format": {"sample_rate": 48000, "format_flags": 9, "bits_per_channel": 32, "bytes_per_frame": 8,
            "bytes_per_packet": 8})",
       "Tap description validation passed"},
      {"48 kHz float non-interleaved", 48000, "f32", false, "", "Aggregate device description validation passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestWav wav = write_wav(c.rate, 3.0);
    use_scene_for_testing(scene(fmt::format(
        R"({{"source": {{"kind": "wav", "path": "{}"}}, "sample_rate": {}, "sample_format": "{}", "interleaved": {},
            "buffer_frames": 512 {}}})",
        wav.path.string(), c.rate, c.format, c.interleaved, c.extra)));
    LogCapture::clear();
    auto rec = start();
    ASSERT_TRUE(rec);
    std::vector<AudioChunk> chunks;
    std::size_t total = 0;
    while (total < c.rate * 2) {
      chunks.push_back(expect_chunk(rec->read_chunk()));
      if (HasFailure()) break;
      total += chunks.back().samples.size();
    }
    rec.reset();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(LogCapture::contains(std::string(kSys) + c.settled_by));
    EXPECT_EQ(chunks.front().index, 1u) << "the first packet is never returned";
    std::vector<float> got;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, chunks.front().index + i);
      EXPECT_EQ(chunks[i].sample_rate, c.rate);
      EXPECT_EQ(chunks[i].samples.size(), 512u);
      got.insert(got.end(), chunks[i].samples.begin(), chunks[i].samples.end());
    }
    const auto mono = wav.mono();
    const std::vector<float> expected(mono.begin() + 512 * chunks.front().index, mono.end());
    const double r = correlation(got, expected);
    EXPECT_GT(r, 0.99);
    std::filesystem::remove(wav.path);
  }
}

TEST_F(SystemRecorderTest, NonFiniteSamplesAreZeroAndNamedInOneWarnWhenTheRecorderIsDropped) {
  std::vector<float> wav(5120);
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<float>(0.4 * std::sin(i / 10.0));
  // The first packet is never handed out: all of these come in later ones.
  const std::vector<std::size_t> bad = {600, 1023, 1024, 3000};
  for (std::size_t k = 0; k < bad.size(); ++k) wav[bad[k]] = k % 2 ? INFINITY : NAN;
  const auto path = std::filesystem::path(::testing::TempDir()) / "system_output_non_finite.wav";
  testkit::write_float_wav_bits(path.string(), wav, 48000);
  use_scene_for_testing(scene(fmt::format(
      R"({{"source": {{"kind": "wav", "path": "{}"}}, "channels": 1, "sample_format": "f32", "buffer_frames": 512}})",
      path.string())));
  LogCapture logs;
  auto rec = start();
  ASSERT_TRUE(rec);
  std::vector<float> got;
  std::uint64_t first = 0;
  while (got.size() + 512 < wav.size()) {
    AudioChunk ch = expect_chunk(rec->read_chunk());
    ASSERT_EQ(ch.samples.size(), 512u);
    if (got.empty()) first = ch.index;
    got.insert(got.end(), ch.samples.begin(), ch.samples.end());
  }
  ASSERT_EQ(first, 1u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::size_t at = i + 512;
    const bool replaced = std::find(bad.begin(), bad.end(), at) != bad.end();
    ASSERT_EQ(got[i], replaced ? 0.0f : wav[at]) << at;
  }
  EXPECT_EQ(LogCapture::count("non-finite"), 0u);
  rec.reset();
  EXPECT_EQ(LogCapture::matching("non-finite"),
            (std::vector<std::string>{"WARN " + std::string(kSys) +
                                      "Replaced 4 non-finite samples (NaN or infinity) by 0 source=\"System audio\""}));
  std::filesystem::remove(path);
}

TEST_F(SystemRecorderTest, GuessSettlesRateAndChannelsFromPacketSizesAndTiming) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* format;
    std::uint32_t frames;
    std::string reported;  // what the tap and the aggregate device wrongly say
  };
  const Case cases[] = {
      {"48 kHz float stereo reported as mono", 48000, 2, "f32", 480,
       R"({"channels_per_frame": 1, "bytes_per_frame": 4, "bytes_per_packet": 4})"},
      {"44.1 kHz int16 stereo reported at 48 kHz", 44100, 2, "i16", 441, R"({"sample_rate": 48000})"},
      {"16 kHz int16 mono reported as 48 kHz stereo", 16000, 1, "i16", 160,
       R"({"sample_rate": 48000, "channels_per_frame": 2, "bytes_per_frame": 4, "bytes_per_packet": 4})"},
      {"96 kHz float stereo reported at 48 kHz", 96000, 2, "f32", 960, R"({"sample_rate": 48000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_scene_for_testing(scene(fmt::format(
        R"({{"source": {{"kind": "tone", "frequency": 440, "amplitude": 0.5}}, "sample_rate": {}, "channels": {},
            "sample_format": "{}", "buffer_frames": {}, "tap_format": {}, "aggregate_format": {}}})",
        c.rate, c.channels, c.format, c.frames, c.reported, c.reported)));
    LogCapture::clear();
    auto rec = start();
    ASSERT_TRUE(rec);
    AudioChunk first = expect_chunk(rec->read_chunk());
    EXPECT_EQ(first.index, 1u);
    EXPECT_EQ(first.sample_rate, c.rate);
    EXPECT_EQ(first.samples.size(), c.frames);
    ASSERT_TRUE(rec->stream_description());
    EXPECT_EQ(rec->stream_description()->sample_rate, c.rate);
    EXPECT_EQ(rec->stream_description()->channels_per_frame, c.channels);
    EXPECT_EQ(LogCapture::count(fmt::format("INFO {}Successfully guessed stream description: sample_rate={}, channels={}",
                                            kSys, c.rate, c.channels)),
              1u);
    EXPECT_TRUE(LogCapture::contains(std::string(kSys) + "Initialization complete with guessed stream description"));
    EXPECT_EQ(LogCapture::count("Both aggregate and tap descriptions failed validation: "), 1u);
    // The settled description holds for the chunks that follow.
    for (int i = 0; i < 30; ++i) {
      AudioChunk next = expect_chunk(rec->read_chunk());
      ASSERT_FALSE(HasFailure());
      EXPECT_EQ(next.index, first.index + 1 + i);
      EXPECT_EQ(next.samples.size(), c.frames);
    }
    rec.reset();
  }
}

TEST_F(SystemRecorderTest, SettlingKeepsADescriptionOnlyOnceItIsAccepted) {
  LogCapture logs;
  // A gap between the first two packets makes every description, and the
  // guess, fail on them.
  use_scene_for_testing(scene(R"({"buffer_frames": 512, "gaps": [{"after_cycles": 1, "ms": 50}]})"));
  auto rec = start();
  ASSERT_TRUE(rec);
  auto first = rec->read_chunk();
  ASSERT_TRUE(std::holds_alternative<Error>(first));
  EXPECT_EQ(std::get<Error>(first).message(), "All validation methods failed");
  EXPECT_TRUE(LogCapture::contains(
      std::string("ERROR ") + kSys +
      "Failed to guess stream description - all validation methods failed error_type=\"all_validation_methods_failed\" "
      "aggregate_validation=\"Audio chunk timestamp inconsistency detected\" "
      "tap_validation=\"Audio chunk timestamp inconsistency detected\" "
      "guess_error=\"Failed to guess correct sample rate and channels\""));
  EXPECT_FALSE(rec->stream_description());
  // The next packet follows the second at the stream's pace: the aggregate
  // device's description is kept with it, without settling again.
  AudioChunk c = expect_chunk(rec->read_chunk());
  EXPECT_EQ(c.index, 2u);
  EXPECT_EQ(c.samples.size(), 512u);
  ASSERT_TRUE(rec->stream_description());
  EXPECT_EQ(rec->stream_description()->channels_per_frame, 2u);
  EXPECT_EQ(LogCapture::count(std::string("INFO ") + kSys + "Starting initialization phase with 2 packets"), 1u);
  EXPECT_EQ(expect_chunk(rec->read_chunk()).index, 3u);
}

TEST_F(SystemRecorderTest, ADriftingStreamWritesOneErrorPerReadOnceSettlingHasFailed) {
  LogCapture logs;
  // 3 % too many frames per second: no description fits, nor does the guess.
  use_scene_for_testing(scene(R"({"buffer_frames": 480, "rate_error": 0.03})"));
  auto rec = start();
  ASSERT_TRUE(rec);
  auto first = rec->read_chunk();
  ASSERT_TRUE(std::holds_alternative<Error>(first));
  EXPECT_EQ(std::get<Error>(first).message(), "All validation methods failed");
  for (std::uint64_t index = 2; index < 12; ++index) {
    SCOPED_TRACE(index);
    LogCapture::clear();
    auto r = rec->read_chunk();
    ASSERT_TRUE(std::holds_alternative<Error>(r));
    EXPECT_EQ(std::get<Error>(r).message(), "Audio chunk timestamp inconsistency detected");
    std::vector<std::string> lines;
    for (const auto& l : LogCapture::lines())
      if (l.find("White noise") == std::string::npos) lines.push_back(l);  // from the noise thread
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(lines[0].starts_with("ERROR tarvex_recorder::record::validator: Audio chunk timestamp inconsistency "
                                     "detected source=\"System audio\""))
        << lines[0];
    // One packet per read.
    EXPECT_NE(lines[0].find(fmt::format(" last_index={}", index)), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(rec->stream_description());
}

TEST_F(SystemRecorderTest, DescriptionReadsThatFailAtSettling) {
  LogCapture logs;
  // The start reads the tap's format once; the faults let that read through.
  struct Case {
    const char* name;
    std::string faults;
    std::string error;  // of the first read; empty: it succeeds
    std::vector<std::string> lines;
  };
  const std::int32_t what = static_cast<std::int32_t>(four_cc("what"));
  const Case cases[] = {
      {"tap description missing",
       R"({"call": "AudioObjectGetPropertyDataSize", "selector": "tfmt", "status": "what", "after": 1, "count": 1})",
       fmt::format("Failed to get tap description: Failed to extract tap format: Error reading data size for "
                   "tfmt/glob/main: {}",
                   what),
       {fmt::format("ERROR {}Failed to get tap description error_type=\"tap_description_failed\" "
                    "error_message=\"Failed to extract tap format: Error reading data size for tfmt/glob/main: {}\"",
                    kSys, what)}},
      {"aggregate description missing",
       R"({"call": "AudioObjectGetPropertyDataSize", "object": 101, "selector": "sfmt", "status": "what", "count": 1})",
       "",
       {fmt::format("ERROR {}Failed to get aggregate device description error_type=\"aggregate_device_description_failed\" "
                    "error_message=\"Failed to extract aggregate device format: Error reading data size for StreamFormat: {}\"",
                    kSys, what),
        fmt::format("ERROR {}Failed to get aggregate device description, using tap description: Failed to get "
                    "aggregate device description: Failed to extract aggregate device format: Error reading data size "
                    "for StreamFormat: {}",
                    kSys, what),
        // The tap's description stands in under the aggregate label.
        fmt::format("INFO {}Aggregate device description validation passed", kSys)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_scene_for_testing(scene("{}", 8, fmt::format(R"(, "core_audio": {{"faults": [{}]}})", c.faults)));
    LogCapture::clear();
    auto rec = start();
    ASSERT_TRUE(rec);
    auto r = rec->read_chunk();
    if (c.error.empty()) {
      EXPECT_EQ(expect_chunk(std::move(r)).index, 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(r));
      EXPECT_EQ(std::get<Error>(r).message(), c.error);
      EXPECT_FALSE(rec->stream_description());
      // Settling starts again with a new first packet.
      EXPECT_EQ(expect_chunk(rec->read_chunk()).index, 2u);
    }
    for (const auto& l : c.lines) EXPECT_EQ(LogCapture::count(l), 1u) << l;
    rec.reset();
  }
}

TEST_F(SystemRecorderTest, FormatChangeEndsTheStreamAndANewRecorderFollowsTheNewFormat) {
  LogCapture logs;
  use_scene_for_testing(scene(R"({"source": {"kind": "tone", "amplitude": 0.5}, "buffer_frames": 512,
      "format_changes": [{"after_cycles": 40, "sample_rate": 44100, "sample_format": "i16"}]})"));
  auto rec = start();
  ASSERT_TRUE(rec);
  std::size_t chunks = 0;
  for (;;) {
    auto r = rec->read_chunk();
    if (std::holds_alternative<EndOfStream>(r)) break;
    // Blocks of the new format may come before the capture is torn down;
    // they fail validation and are dropped.
    if (auto* c = std::get_if<AudioChunk>(&r)) chunks += c->sample_rate == 48000 ? 1 : 0;
    ASSERT_LT(chunks, 1000u) << "no end of stream";
  }
  EXPECT_GE(chunks, 30u);
  EXPECT_TRUE(LogCapture::contains(std::string("WARN ") + kSys + "System audio EOF"));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(rec->read_chunk()));
  EXPECT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
  rec.reset();

  // What the session does: drop and build again.
  rec = start();
  ASSERT_TRUE(rec);
  for (int i = 0; i < 20; ++i) {
    AudioChunk c = expect_chunk(rec->read_chunk());
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(c.sample_rate, 44100u);
    EXPECT_EQ(c.samples.size(), 512u);
  }
  ASSERT_TRUE(rec->stream_description());
  EXPECT_EQ(rec->stream_description()->bits_per_channel, 16u);
}

TEST_F(SystemRecorderTest, StopDrainsThenEndsAndDropCleansUpAgain) {
  LogCapture logs;
  use_scene_for_testing(scene("{}"));
  auto rec = start();
  ASSERT_TRUE(rec);
  expect_chunk(rec->read_chunk());
  LogCapture::clear();
  rec->stop();
  rec->stop();
  EXPECT_EQ(LogCapture::count(std::string("INFO ") + kSys + "Stopping system recorder"), 1u);
  EXPECT_EQ(LogCapture::count(std::string("INFO ") + kSys + "System recorder stopped"), 1u);
  EXPECT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
  std::size_t drained = 0;
  for (;;) {
    auto r = rec->read_chunk();
    if (std::holds_alternative<EndOfStream>(r)) break;
    expect_chunk(std::move(r));
    ASSERT_FALSE(HasFailure());
    ASSERT_LT(++drained, 100000u);
  }
  // The end stays the end.
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(rec->read_chunk()));
  rec.reset();
  EXPECT_EQ(LogCapture::count(std::string("INFO ") + kSys + "Dropping recorder"), 1u);
  EXPECT_EQ(LogCapture::count(std::string("INFO ") + kSys + "Recorder stopped"), 1u);
}

TEST_F(SystemRecorderTest, UnpacedTapWaitsForTheReaderAndRunsAheadOfRealTime) {
  use_scene_for_testing(scene("{}", 0));
  auto rec = start();
  ASSERT_TRUE(rec);
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t samples = 0;
  while (samples < 48000 * 20) {  // 20 s of audio
    samples += expect_chunk(rec->read_chunk()).samples.size();
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::this_thread::sleep_for(300ms);
  rec->stop();
  int queued = 0;
  while (std::holds_alternative<AudioChunk>(rec->read_chunk())) ++queued;
  // Cycles waiting on the queue and in the channel, with a little slack.
  EXPECT_LE(queued, 80);
}

TEST_F(SystemRecorderTest, NoBlockForTwoSecondsIsATimeout) {
  LogCapture logs;
  use_scene_for_testing(scene("{}"));
  auto rec = start();
  ASSERT_TRUE(rec);
  expect_chunk(rec->read_chunk());
  // The capture ends without an end-of-stream marker.
  recorder_stop();
  ChunkRead r;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    r = rec->read_chunk();
    if (!std::holds_alternative<AudioChunk>(r)) break;
    began = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r).message(), "System audio timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_EQ(LogCapture::count(std::string("ERROR ") + kSys +
                              "System audio timeout error_type=\"system_audio_timeout\" timeout_ms=2000"),
            1u);
}

TEST_F(SystemRecorderTest, FailedStartReleasesTheLockAndLeavesNothingBehind) {
  LogCapture logs;
  use_scene_for_testing(
      scene("{}", 8, R"(, "core_audio": {"faults": [{"call": "AudioDeviceStart", "status": "!dev", "count": 1}]})"));
  const std::int32_t dev = static_cast<std::int32_t>(four_cc("!dev"));
  LibLogCapture lib;
  auto r = system_recorder_new();
  ASSERT_FALSE(r);
  // The module's lines end with its start's failure: the callback is cleared without a line of its own.
  const auto lines = lib.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO: Setting tap event callback"), 1);
  const auto run = std::find(lines.begin(), lines.end(), "INFO: Run tap!");
  EXPECT_EQ(std::vector<std::string>(run, lines.end()),
            (std::vector<std::string>{"INFO: Run tap!", fmt::format("INFO: Failed to start audio device: {}", dev),
                                      "INFO: Aggregate device listener removed"}));
  EXPECT_EQ(r.error().message(), fmt::format("Failed to start system recorder: Failed to start audio device: {}", dev));
  EXPECT_TRUE(LogCapture::contains(fmt::format(
      "ERROR system_recorder_new: {}Failed to start system recorder error_type=\"recorder_start_failed\" "
      "error_message=\"Failed to start audio device: {}\"",
      kSys, dev)));
  EXPECT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
  EXPECT_TRUE(cai::objects_of_class(kAudioAggregateDeviceClassID).empty());
  EXPECT_EQ(cat::io_proc_count(), 0u);

  // The next attempt takes the lock at once (from another thread, so a lock
  // left held shows as a time-out, not a deadlock).
  auto next = std::async(std::launch::async, [] { return system_recorder_new(); });
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  auto rec = next.get();
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(expect_chunk((*rec)->read_chunk()).index, 1u);
  rec->reset();
  // The failed attempt's noise plays out its 5 s; the test waits for it in TearDown.
}

TEST_F(SystemRecorderTest, ASecondRecorderWaitsUntilTheFirstIsDropped) {
  use_scene_for_testing(scene("{}"));
  auto first = start();
  ASSERT_TRUE(first);
  std::atomic<bool> returned{false};
  auto second = std::async(std::launch::async, [&] {
    auto r = system_recorder_new();
    returned = true;
    return r;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load());
  expect_chunk(first->read_chunk());
  first.reset();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto rec = second.get();
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(expect_chunk((*rec)->read_chunk()).index, 1u);
}

TEST_F(SystemRecorderTest, ModuleWithoutAnErrorTextGivesUnknownError) {
  recorder_cleanup();
  EXPECT_EQ(take_module_error(), "Unknown error");
}

TEST_F(SystemRecorderTest, WhiteNoiseStopsSoonAfterStopOrDrop) {
  LogCapture logs;
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "drop");
    use_scene_for_testing(scene("{}"));
    LogCapture::clear();
    auto rec = start();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(testkit::eventually([] { return noise_times().started.has_value(); }, 20s, 5ms));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(noise_times().dropped) << "the noise ended before the recorder stopped";
    const std::uint64_t stopped_at = monotonic_now_ns();
    if (by_stop) rec->stop();
    else rec.reset();
    ASSERT_TRUE(testkit::eventually([] { return noise_times().dropped.has_value(); }, 10s, 5ms));
    const std::int64_t after_ms = static_cast<std::int64_t>(*noise_times().dropped - stopped_at) / 1'000'000;
    std::printf("white noise ended %lld ms after the %s\n", static_cast<long long>(after_ms), by_stop ? "stop" : "drop");
    // The thread looks every 100 ms; the rest is slack for a loaded machine.
    EXPECT_GE(after_ms, 0);
    EXPECT_LE(after_ms, 100 + 400);
    EXPECT_TRUE(LogCapture::contains(std::string("INFO ") + kSys + "White noise stream started"));
    EXPECT_TRUE(LogCapture::contains(std::string("INFO ") + kSys + "White noise stream stopped"));
    rec.reset();
  }
}

TEST_F(SystemRecorderTest, WhiteNoiseEndsAfterFiveSecondsWhenTheRecorderRunsOn) {
  use_scene_for_testing(scene("{}"));
  auto rec = start();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(testkit::eventually([] { return noise_times().dropped.has_value(); }, 15s, 5ms));
  expect_chunk(rec->read_chunk());  // the recorder still runs
  auto t = noise_times();
  ASSERT_TRUE(t.started);
  const std::int64_t played_ms = static_cast<std::int64_t>(*t.dropped - *t.started) / 1'000'000;
  std::printf("white noise played %lld ms\n", static_cast<long long>(played_ms));
  EXPECT_GE(played_ms, 4900);
  EXPECT_LE(played_ms, WHITE_NOISE_MAX_MS + 100 + 500);
}

TEST_F(SystemRecorderTest, NoWhiteNoiseThreadIsLoggedAndTheRecorderRunsWithoutNoise) {
  LogCapture logs;
  use_scene_for_testing(scene("{}"));
  set_spawn_refusal_for_testing([](const std::string& name) -> std::optional<std::string> {
    if (name.empty()) return "Resource temporarily unavailable";
    return std::nullopt;
  });
  auto rec = start();
  set_spawn_refusal_for_testing({});
  ASSERT_TRUE(rec);
  EXPECT_TRUE(LogCapture::contains(std::string("ERROR system_recorder_new: ") + kSys +
                                   "Failed to spawn white noise thread: Resource temporarily unavailable"));
  expect_chunk(rec->read_chunk());
  rec.reset();
  EXPECT_FALSE(noise_times().started);
  // The lock was released with the recorder: the next one starts, with noise.
  rec = start();
  ASSERT_TRUE(rec);
  expect_chunk(rec->read_chunk());
  EXPECT_TRUE(testkit::eventually([] { return noise_times().started.has_value(); }, 20s, 5ms));
}

TEST_F(SystemRecorderTest, StartStopAndCleanUpInALoop) {
  use_scene_for_testing(scene("{}", 50));
  const long cf_before = cf_live_objects_for_testing();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto rec = start();
    ASSERT_TRUE(rec);
    expect_chunk(rec->read_chunk());
    ASSERT_FALSE(HasFailure());
    switch (round % 3) {
      case 0: rec->stop(); break;
      case 1: break;  // dropped while capturing
      case 2:
        rec->stop();
        while (std::holds_alternative<AudioChunk>(rec->read_chunk())) {
        }
        break;
    }
    rec.reset();
    ASSERT_TRUE(cai::objects_of_class(kAudioTapClassID).empty());
    ASSERT_TRUE(cai::objects_of_class(kAudioAggregateDeviceClassID).empty());
  }
  expect_nothing_left();
  EXPECT_EQ(cf_live_objects_for_testing(), cf_before);
}

TEST(SystemRecorderLockTest, AGuardMayBeReleasedOnAnotherThread) {
  SystemRecorderLock lock;
  std::optional<SystemRecorderLock::Guard> held(lock.lock());
  std::atomic<bool> second{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto g = lock.lock();
    second = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.load());
  std::thread([&] { held.reset(); }).join();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(second.load());
}

TEST(SystemRecorderLockTest, AHolderThatAbortsPoisonsTheLock) {
  SystemRecorderLock lock;
  auto holder = spawn_thread("holder", [&] {
    auto g = lock.lock();
    abort_thread("the holder ended abnormally");
  });
  ASSERT_TRUE(holder);
  EXPECT_FALSE(holder->join());
  auto next = spawn_thread("next", [&] { auto g = lock.lock(); });
  ASSERT_TRUE(next);
  auto r = next->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock poisoned: a previous holder ended abnormally");
}

// A session waiting for the lock keeps answering its host: the wait asks
// whether to give up while another guard is held, and only then.
TEST(SystemRecorderLockTest, AWaitIsGivenUpWhenAskedAndEndsWhenTheHolderGoes) {
  SystemRecorderLock lock;
  int asked = 0;
  {
    auto free = lock.lock_unless([&] { return ++asked > 0; }, 1ms);
    EXPECT_TRUE(free.has_value());
    EXPECT_EQ(asked, 0);
  }
  std::optional<SystemRecorderLock::Guard> held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());
  EXPECT_FALSE(lock.lock_unless([&] { return ++asked == 3; }, 1ms).has_value());
  EXPECT_EQ(asked, 3);

  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  auto waited = lock.lock_unless([] { return false; }, 5ms);
  EXPECT_TRUE(waited.has_value());
  releaser.get();
}
