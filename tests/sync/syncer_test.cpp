#include "sync/syncer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "platform/scene.hpp"
#include "sync/log_capture.hpp"
#include "sync/syncer_support.hpp"

using namespace tarvex;
using namespace tarvex::testing;

namespace {

VectorSource source(std::vector<float> samples, std::uint32_t rate = 48000, std::uint64_t start_ns = 1'000'000'000) {
  VectorSource s;
  s.samples = std::move(samples);
  s.sample_rate = rate;
  s.chunk_frames = rate / 100;  // 10 ms, as a capture callback delivers
  s.first_chunk.assign(s.chunk_frames, 0.0f);
  s.start_ns = start_ns;
  return s;
}

// A syncer on two vector sources, with what the test can see of them.
struct Harness {
  std::shared_ptr<RecorderProbe> mic_probe = std::make_shared<RecorderProbe>();
  std::shared_ptr<RecorderProbe> sys_probe = std::make_shared<RecorderProbe>();
  std::optional<AudioTrackSyncer> syncer;
  std::vector<SyncedChunk> chunks;

  Result<void> build(VectorSource mic, VectorSource sys, bool skip_alignment, std::uint64_t num_bands = 8) {
    auto s = audio_track_syncer_new(std::make_unique<VectorRecorder>(std::move(mic), mic_probe),
                                    std::make_unique<VectorRecorder>(std::move(sys), sys_probe), num_bands,
                                    skip_alignment);
    if (!s) return fail(s.error());
    syncer.emplace(std::move(*s));
    return {};
  }
  // Steps until no chunk comes (or `max` chunks); returns how many came.
  std::size_t run(std::size_t max = SIZE_MAX) {
    std::size_t n = 0;
    while (n < max) {
      auto c = syncer_next_chunk(*syncer);
      if (!c) break;
      chunks.push_back(std::move(*c));
      ++n;
    }
    return n;
  }
};

std::vector<float> joined(const std::vector<SyncedChunk>& chunks, std::size_t from,
                          std::vector<float> SyncedChunk::*member) {
  std::vector<float> out;
  for (std::size_t i = from; i < chunks.size(); ++i)
    out.insert(out.end(), (chunks[i].*member).begin(), (chunks[i].*member).end());
  return out;
}

// The taus of the echo detector's "Echo detected" lines, in order.
std::vector<float> detected_taus(const LogCapture& logs) {
  std::vector<float> out;
  const std::string key = "Echo detector: Echo detected, tau: ";
  for (const auto& l : logs.lines()) {
    const auto at = l.find(key);
    if (at != std::string::npos) out.push_back(std::strtof(l.c_str() + at + key.size(), nullptr));
  }
  return out;
}

// Position of the first line holding `text` at or after `from`; npos when none.
std::size_t line_of(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return std::string::npos;
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

bool is_fresh(const GtcrnDenoiser& d) {
  return all_zero(d.frame) && all_zero(d.conv_cache) && all_zero(d.tra_cache) && all_zero(d.inter_cache) &&
         all_zero(d.overlap);
}

}  // namespace

// ---- construction ----

TEST(AudioTrackSyncerNew, SettlesThenReadsAndDropsEachFirstChunk) {
  LogCapture logs;
  Harness h;
  // Loud first chunks followed by silence: a converted block of exact zeros
  // shows that no first-chunk sample reached it.
  VectorSource mic = source(std::vector<float>(48000, 0.0f), 48000, 1'250'000'000);
  mic.first_chunk.assign(480, 0.9f);
  VectorSource sys = source(std::vector<float>(44100, 0.0f), 44100, 1'000'000'000);
  sys.first_chunk.assign(441, -0.9f);
  const std::uint64_t called = monotonic_now_ns();
  ASSERT_TRUE(h.build(mic, sys, false));
  AudioTrackSyncer& s = *h.syncer;

  // The settle is a plain sleep: no source is read before it has passed.
  EXPECT_GE(h.mic_probe->first_read_ns.load(), called + 500'000'000);
  EXPECT_LE(h.mic_probe->first_read_ns.load(), h.sys_probe->first_read_ns.load());
  EXPECT_EQ(h.mic_probe->reads.load(), 1u);
  EXPECT_EQ(h.sys_probe->reads.load(), 1u);
  EXPECT_EQ(s.start_timestamp_ns(), 1'000'000'000u);
  EXPECT_EQ(s.mic_sample_rate(), 48000u);
  EXPECT_EQ(s.sys_sample_rate(), 44100u);
  EXPECT_EQ(s.chunk_index(), 0u);
  EXPECT_FALSE(s.echo_cancellation());
  EXPECT_FALSE(s.mic_noise_suppression());
  EXPECT_FALSE(s.sys_noise_suppression());
  EXPECT_EQ(s.mic_frames_needed(), 6272u);
  EXPECT_EQ(s.sys_frames_needed(), 5773u);

  const auto lines = logs.lines();
  std::size_t at = 0;
  for (const char* text :
       {"new{skip_alignment=false}: tarvex_recorder::sync::syncer: Initializing AudioTrackSyncer",
        "Waiting for the first chunk to be available", "Mic sample rate: 48000", "Sys sample rate: 44100",
        "Timestamp offset: 0.250 s", "Speaker detected: ", "Initializing VAD model...", "Initializing VAD model..."}) {
    at = line_of(lines, text, at);
    ASSERT_NE(at, std::string::npos) << text;
    ++at;
  }
  EXPECT_FALSE(logs.contains("Skipping time alignment for replay"));

  ASSERT_EQ(h.run(1), 1u);
  EXPECT_TRUE(all_zero(h.chunks[0].mic_raw_samples));
  EXPECT_TRUE(all_zero(h.chunks[0].sys_raw_samples));
  // The first step took exactly the converters' first counts after the first chunks.
  EXPECT_EQ(h.mic_probe->samples_out.load() - 480 - s.mic_queue().size(), 6272u);
  EXPECT_EQ(h.sys_probe->samples_out.load() - 441 - s.sys_queue().size(), 5773u);
}

TEST(AudioTrackSyncerNew, SkipAlignmentNeitherWaitsNorReportsAnOffset) {
  LogCapture logs;
  Harness h;
  ASSERT_TRUE(h.build(source(std::vector<float>(9600, 0.0f), 48000, 7'000'000'000),
                      source(std::vector<float>(9600, 0.0f), 48000, 2'000'000'000), true));
  EXPECT_TRUE(logs.contains("new{skip_alignment=true}: tarvex_recorder::sync::syncer: Initializing AudioTrackSyncer"));
  EXPECT_TRUE(logs.contains("Skipping time alignment for replay"));
  EXPECT_FALSE(logs.contains("Waiting for the first chunk to be available"));
  EXPECT_FALSE(logs.contains("Timestamp offset"));
  EXPECT_EQ(h.syncer->start_timestamp_ns(), 2'000'000'000u);
  EXPECT_TRUE(h.syncer->skip_alignment());
}

TEST(AudioTrackSyncerNew, FailuresDropBothRecordersAndNameTheCause) {
  struct Case {
    std::string name;
    std::function<void(VectorSource& mic, VectorSource& sys)> setup;
    std::string error;
    std::uint64_t sys_reads;
  };
  const Case cases[] = {
      {"microphone ends at once", [](VectorSource& m, VectorSource&) { m.end_after_chunks = 0; },
       "Failed to get initial microphone chunk for synchronization", 0},
      {"system audio ends at once", [](VectorSource&, VectorSource& s) { s.end_after_chunks = 0; },
       "Failed to get initial system audio chunk for synchronization", 1},
      {"microphone read fails", [](VectorSource& m, VectorSource&) {
         m.error_reads = {0};
         m.error_text = "Microphone stream timed out";
       },
       "Microphone stream timed out", 0},
      {"system read fails", [](VectorSource&, VectorSource& s) {
         s.error_reads = {0};
         s.error_text = "System audio stream timed out";
       },
       "System audio stream timed out", 1},
      {"a rate no converter accepts", [](VectorSource& m, VectorSource&) { m.sample_rate = 0; },
       "Resampling ratio inf is outside", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    VectorSource mic = source(std::vector<float>(9600, 0.1f));
    VectorSource sys = source(std::vector<float>(9600, 0.1f));
    c.setup(mic, sys);
    if (mic.sample_rate == 0) mic.chunk_frames = 480;
    Harness h;
    auto r = h.build(mic, sys, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_TRUE(h.mic_probe->destroyed);
    EXPECT_TRUE(h.sys_probe->destroyed);
    EXPECT_EQ(h.sys_probe->reads.load(), c.sys_reads);
    EXPECT_EQ(h.mic_probe->stops.load() + h.sys_probe->stops.load(), 0u);
    EXPECT_FALSE(logs.contains("Dropping AudioTrackSyncer"));
  }
}

// The default output device's transport type tells loudspeakers from headphones.
TEST(DefaultOutputIsSpeaker, FollowsTheTransportTypeOfTheDefaultOutput) {
  struct Case {
    std::string name;
    std::string scene;
    std::optional<bool> speaker;  // nullopt: the error below
    std::string text;             // the transport line, or the error
  };
  auto device = [](const std::string& transport) {
    return R"({"version": 1, "audio": {"devices": [{"id": 80, "transport": ")" + transport +
           R"(", "output": {}}], "default_output": 80}})";
  };
  const std::string no_default = R"({"version": 1, "audio": {"devices": [{"id": 80, "output": {}}]}})";
  auto fault = [](const std::string& selector) {
    return R"({"version": 1, "audio": {"devices": [{"id": 80, "transport": "bltn", "output": {}}],
      "default_output": 80}, "core_audio": {"faults": [
      {"call": "AudioObjectGetPropertyData", "selector": ")" +
           selector + R"(", "status": "!obj"}]}})";
  };
  const Case cases[] = {
      {"built-in", device("bltn"), true, "Transport type: 1651274862=626c746e"},
      {"AirPlay", device("airp"), true, "Transport type: 1634300528=61697270"},
      {"DisplayPort", device("dprt"), true, "Transport type: 1685090932=64707274"},
      {"HDMI", device("hdmi"), true, "Transport type: 1751412073=68646d69"},
      {"USB", device("usb "), false, "Transport type: 1970496032=75736220"},
      {"Bluetooth", device("blue"), false, "Transport type: 1651275109=626c7565"},
      {"virtual", device("virt"), false, "Transport type: 1986622068=76697274"},
      {"no default output device", no_default, std::nullopt, "Failed to get device transport type"},
      {"default output unreadable", fault("dOut"), std::nullopt, "Failed to get default output device"},
      {"transport type unreadable", fault("tran"), std::nullopt, "Failed to get device transport type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    platform::use_scene_for_testing(c.scene);
    const Result<bool> r = default_output_is_speaker();
    if (c.speaker) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.speaker);
      EXPECT_EQ(logs.count("INFO tarvex_recorder::sync::syncer: " + c.text), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_FALSE(logs.contains("Transport type"));
    }
  }
  platform::activate_scene(platform::builtin_scene());
}

TEST(AudioTrackSyncerNew, FailedSpeakerDetectionIsOnlyLogged) {
  for (bool with_default : {true, false}) {
    SCOPED_TRACE(with_default ? "built-in output" : "no default output");
    LogCapture logs;
    platform::use_scene_for_testing(with_default ? R"({"version": 1, "audio": {"devices": [
        {"id": 80, "transport": "bltn", "output": {}}], "default_output": 80}})"
                                                 : R"({"version": 1, "audio": {"devices": []}})");
    Harness h;
    ASSERT_TRUE(h.build(source(gaussian_noise(48000, 1, 0.1)), source(gaussian_noise(48000, 2, 0.1)), true));
    const auto lines = logs.lines();
    const std::size_t detected = line_of(lines, "Speaker detected: ");
    ASSERT_NE(detected, std::string::npos);
    if (with_default) {
      EXPECT_NE(lines[detected].find("Speaker detected: true"), std::string::npos);
      EXPECT_LT(line_of(lines, "Transport type: 1651274862=626c746e"), detected);
      EXPECT_FALSE(logs.contains("Failed to get device type"));
    } else {
      EXPECT_NE(lines[detected].find("Speaker detected: false"), std::string::npos);
      const std::size_t error =
          line_of(lines, "tarvex_recorder::sync::syncer: Failed to get device type: Failed to get device transport type");
      ASSERT_LT(error, detected);
      EXPECT_TRUE(lines[error].starts_with("ERROR ")) << lines[error];
    }
    EXPECT_EQ(h.run(2), 2u);
  }
  platform::activate_scene(platform::builtin_scene());
}

// ---- steps ----

TEST(SyncerNextChunk, EveryStepTakesWhatTheConvertersNeedAndGives2048Samples) {
  LogCapture logs;
  Harness h;
  VectorSource mic = source(gaussian_noise(48000 * 4, 1, 0.05));
  // Later chunks that claim another rate are still converted at the first one's.
  mic.later_sample_rate = 44100;
  mic.chunk_frames = 512;
  VectorSource sys = source(gaussian_noise(44100 * 4, 2, 0.05), 44100);
  ASSERT_TRUE(h.build(mic, sys, true));
  AudioTrackSyncer& s = *h.syncer;
  std::uint64_t mic_taken = 0, sys_taken = 0;
  for (int step = 0; step < 20; ++step) {
    SCOPED_TRACE(step);
    mic_taken += s.mic_frames_needed();
    sys_taken += s.sys_frames_needed();
    ASSERT_EQ(h.run(1), 1u);
    EXPECT_EQ(h.mic_probe->samples_out.load() - 480 - s.mic_queue().size(), mic_taken);
    EXPECT_EQ(h.sys_probe->samples_out.load() - 441 - s.sys_queue().size(), sys_taken);
    const SyncedChunk& c = h.chunks.back();
    for (const auto* list : {&c.mic_samples, &c.sys_samples, &c.mic_raw_samples, &c.sys_raw_samples})
      EXPECT_EQ(list->size(), 2048u);
    EXPECT_EQ(c.mic_spectrum.size(), 8u);
    EXPECT_EQ(c.sys_spectrum.size(), 8u);
  }
  // After the look-ahead of the first call, 2048 output frames take 6144 input
  // frames at 48 kHz and 5644 or 5645 at 44.1 kHz.
  EXPECT_EQ(s.mic_frames_needed(), 6144u);
  EXPECT_GE(s.sys_frames_needed(), 5644u);
  EXPECT_LE(s.sys_frames_needed(), 5645u);
  // The queues keep only what the sources delivered beyond the step.
  EXPECT_LT(s.mic_queue().size(), 512u);
  EXPECT_LT(s.sys_queue().size(), 441u);
}

TEST(SyncerNextChunk, TimestampsRunInExact128MsStepsFromTheEarlierStart) {
  LogCapture logs;
  Harness h;
  // 101 steps of quiet noise; the sources' own timestamps are 3 s apart.
  ASSERT_TRUE(h.build(source(gaussian_noise(48000 * 14, 3, 0.01), 48000, 5'000'000'123),
                      source(gaussian_noise(48000 * 14, 4, 0.01), 48000, 2'000'000'456), true));
  ASSERT_EQ(h.run(101), 101u);
  for (std::size_t n = 0; n < h.chunks.size(); ++n)
    ASSERT_EQ(h.chunks[n].timestamp_ns, 2'000'000'456u + n * 128'000'000u) << n;
  EXPECT_EQ(h.chunks[3].timestamp_ns, 2'000'000'456u + 384'000'000u);
  EXPECT_EQ(h.syncer->chunk_index(), 101u);

  // The first step switches suppression on for both tracks (the figures start at 0 dB).
  EXPECT_TRUE(h.chunks[0].mic_noise_suppression);
  EXPECT_TRUE(h.chunks[0].sys_noise_suppression);
  EXPECT_EQ(logs.count("Mic noise suppression enabled: true"), 1u);
  EXPECT_EQ(logs.count("Sys noise suppression enabled: true"), 1u);
  // The periodic line comes at steps 0, 50 and 100.
  EXPECT_EQ(logs.count("DEBUG tarvex_recorder::sync::syncer: VAD: mic="), 3u);
  EXPECT_TRUE(logs.contains(" SNR: mic=-40.00 db, sys=-40.00 db"));
}

TEST(SyncerNextChunk, EndOfEitherSourceEndsTheChunks) {
  for (bool mic_ends : {true, false}) {
    SCOPED_TRACE(mic_ends ? "microphone ends" : "system audio ends");
    LogCapture logs;
    Harness h;
    VectorSource shorter = source(gaussian_noise(48000, 5, 0.05));
    VectorSource longer = source(gaussian_noise(48000 * 4, 6, 0.05));
    ASSERT_TRUE(mic_ends ? h.build(shorter, longer, true) : h.build(longer, shorter, true));
    // 48000 samples give seven steps (6272 + 6 x 6144 = 43136; the eighth needs 49280).
    EXPECT_EQ(h.run(), 7u);
    EXPECT_EQ(logs.count("No more audio data available"), 1u);
    EXPECT_FALSE(syncer_next_chunk(*h.syncer));
    EXPECT_FALSE(logs.contains("Error processing audio"));
  }
}

TEST(SyncerNextChunk, RecorderErrorFailsOnlyThatStep) {
  LogCapture logs;
  Harness h;
  VectorSource mic = source(gaussian_noise(48000 * 4, 7, 0.05));
  VectorSource sys = source(gaussian_noise(48000 * 4, 8, 0.05));
  sys.error_reads = {40};  // within the fourth step
  sys.error_text = "System audio stream timed out";
  ASSERT_TRUE(h.build(mic, sys, true));
  EXPECT_EQ(h.run(), 3u);
  EXPECT_EQ(logs.count("ERROR tarvex_recorder::sync::syncer: Error processing audio: System audio stream timed out"),
            1u);
  // The syncer stays usable, and the failed step did not count as a chunk.
  auto next = syncer_next_chunk(*h.syncer);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->timestamp_ns, 1'000'000'000u + 3 * 128'000'000u);
}

TEST(AudioTrackSyncerDrop, LogsThenReleasesBothRecordersWithoutStoppingThem) {
  LogCapture logs;
  Harness h;
  bool logged_before_mic = false, logged_before_sys = false;
  h.mic_probe->on_destroy = [&] { logged_before_mic = logs.contains("Dropping AudioTrackSyncer"); };
  h.sys_probe->on_destroy = [&] { logged_before_sys = logs.contains("Dropping AudioTrackSyncer"); };
  ASSERT_TRUE(h.build(source(gaussian_noise(48000, 9, 0.05)), source(gaussian_noise(48000, 10, 0.05)), true));
  // A move hands everything over; only the owner logs.
  AudioTrackSyncer moved(std::move(*h.syncer));
  h.syncer.reset();
  EXPECT_FALSE(logs.contains("Dropping AudioTrackSyncer"));
  EXPECT_FALSE(h.mic_probe->destroyed);
  ASSERT_TRUE(syncer_next_chunk(moved));
  {
    AudioTrackSyncer gone(std::move(moved));
  }
  EXPECT_EQ(logs.count("INFO tarvex_recorder::sync::syncer: Dropping AudioTrackSyncer"), 1u);
  EXPECT_TRUE(h.mic_probe->destroyed);
  EXPECT_TRUE(h.sys_probe->destroyed);
  EXPECT_TRUE(logged_before_mic);
  EXPECT_TRUE(logged_before_sys);
  EXPECT_EQ(h.mic_probe->stops.load() + h.sys_probe->stops.load(), 0u);
}

TEST(SyncerStopRecorders, StopsTheMicrophoneFirstAndKeepsBothRecorders) {
  Harness h;
  std::vector<std::string> order;
  h.mic_probe->on_stop = [&] { order.push_back("mic"); };
  h.sys_probe->on_stop = [&] { order.push_back("sys"); };
  ASSERT_TRUE(h.build(source(gaussian_noise(48000, 11, 0.05)), source(gaussian_noise(48000, 12, 0.05)), true));
  ASSERT_TRUE(syncer_next_chunk(*h.syncer));
  syncer_stop_recorders(*h.syncer);
  EXPECT_EQ(order, (std::vector<std::string>{"mic", "sys"}));
  EXPECT_FALSE(h.mic_probe->destroyed);
  EXPECT_FALSE(h.sys_probe->destroyed);
  // These sources hold nothing back once stopped: the drain ends at once.
  EXPECT_FALSE(syncer_next_chunk(*h.syncer));
}

// ---- alignment ----

// Speech on the system track; on the microphone the same speech plus
// independent noise 40 dB down. One of the two is delayed.
TEST(SyncerAlignment, EchoDelayRealignsTheTrackThatIsAhead) {
  struct Case {
    std::string name;
    std::uint32_t mic_rate;
    std::size_t mic_delay;  // source samples at the microphone's rate
    std::size_t sys_delay;  // source samples at 48 kHz
    bool skip_alignment;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
    int lag_after;  // of the raw 16 kHz tracks, late chunks
  };
  const Case cases[] = {
      {"microphone late by 600 samples",
       48000,
       600,
       0,
       false,
       {"Echo detector: tau 0.012500s exceeds threshold 0.001000s, triggering realignment",
        "apply_realignment{tau=0.0125}: tarvex_recorder::sync::syncer: Realigning: Microphone is ahead by 0.012500s, "
        "discarding 600 microphone samples (12.50 ms)",
        "Discarded entire chunk of 480 samples, 120 remaining",
        "Discarded 120 samples from chunk, kept 360 samples for processing", "Echo detector: Cleared history buffers",
        "Realignment completed successfully"},
       {"System audio is ahead"},
       0},
      {"system audio late by 600 samples",
       48000,
       0,
       600,
       false,
       {"Echo detector: tau -0.012500s exceeds threshold 0.001000s, triggering realignment",
        "apply_realignment{tau=-0.0125}: tarvex_recorder::sync::syncer: Realigning: System audio is ahead by "
        "0.012500s, discarding 600 system samples (12.50 ms)",
        "Echo detector: Cleared history buffers", "Realignment completed successfully"},
       {"Microphone is ahead"},
       0},
      {"44.1 kHz microphone late by 551 samples",
       44100,
       551,
       0,
       false,
       {"Echo detector: tau 0.012500s exceeds threshold 0.001000s, triggering realignment",
        "Realigning: Microphone is ahead by 0.012500s, discarding 551 microphone samples (12.50 ms)",
        "Realignment completed successfully"},
       {},
       0},
      {"equal tracks", 48000, 0, 0, false, {"Echo detector: Echo detected, tau: 0.000000 seconds"}, {"Realigning"}, 0},
      {"microphone late by 0.5 ms",
       48000,
       24,
       0,
       false,
       {"Echo detector: Echo detected, tau: 0.000500 seconds"},
       {"Realigning", "triggering realignment"},
       8},
      {"replay with the microphone late by 600 samples",
       48000,
       600,
       0,
       true,
       {"Skipping time alignment for replay",
        "DEBUG tarvex_recorder::sync::syncer: Echo detector: tau 0.012500s exceeds threshold, but skipping "
        "realignment (replay mode)"},
       {"Realigning", "triggering realignment", "Waiting for the first chunk", "Timestamp offset",
        "Cleared history buffers"},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto sys_speech = speech_passage_at(48000, 6.0);
    const auto mic_speech = c.mic_rate == 48000 ? sys_speech : speech_passage_at(c.mic_rate, 6.0);
    VectorSource mic = source(with_noise(delay_by(mic_speech, c.mic_delay), -40.0, 11), c.mic_rate);
    VectorSource sys = source(delay_by(sys_speech, c.sys_delay));
    Harness h;
    ASSERT_TRUE(h.build(mic, sys, c.skip_alignment));
    ASSERT_GE(h.run(), 40u);

    const auto lines = logs.lines();
    std::size_t at = 0;
    for (const auto& text : c.lines) {
      at = line_of(lines, text, at);
      ASSERT_NE(at, std::string::npos) << text;
      ++at;
    }
    for (const auto& text : c.absent) EXPECT_FALSE(logs.contains(text)) << text;
    EXPECT_EQ(logs.count("triggering realignment"), c.lines[0].find("triggering") != std::string::npos ? 1u : 0u);

    // The earliest analysis that can find the echo, at the eighth step, does;
    // cancellation then stays on.
    for (std::size_t i = 0; i < h.chunks.size(); ++i) EXPECT_EQ(h.chunks[i].echo_cancellation, i >= 7) << i;

    // Every analysis after a realignment (or all of them without one) finds the
    // tracks within 1 ms, except replay, which never moves them.
    const auto taus = detected_taus(logs);
    const bool realigned = logs.contains("Realignment completed successfully");
    ASSERT_GE(taus.size(), 5u);
    for (std::size_t i = realigned ? 1 : 0; i < taus.size(); ++i) {
      if (c.skip_alignment) {
        EXPECT_FLOAT_EQ(taus[i], 0.0125f);
      } else {
        EXPECT_LE(std::abs(taus[i]), 0.001f) << i;
      }
    }

    // The raw tracks of the chunks after the realignment line up to a sample.
    const int lag = best_lag(joined(h.chunks, 12, &SyncedChunk::mic_raw_samples),
                             joined(h.chunks, 12, &SyncedChunk::sys_raw_samples), 400);
    EXPECT_LE(std::abs(lag - c.lag_after), 1) << lag;
  }
}

TEST(SyncerAlignment, FailedRealignmentIsLoggedAndTheStepGoesOn) {
  LogCapture logs;
  const auto speech = speech_passage_at(48000, 6.0);
  VectorSource mic = source(with_noise(delay_by(speech, 600), -40.0, 12));
  // The microphone ends just after the eighth step's samples (6272 + 7 x 6144 =
  // 49280, in 103 chunks of 480 after the first chunk): nothing left to discard.
  mic.end_after_chunks = 104;
  Harness h;
  ASSERT_TRUE(h.build(mic, source(speech), false));
  EXPECT_EQ(h.run(), 8u);
  EXPECT_TRUE(logs.contains("Realigning: Microphone is ahead by 0.012500s, discarding 600 microphone samples"));
  EXPECT_TRUE(
      logs.contains("WARN tarvex_recorder::sync::syncer: Realignment failed: Not enough audio data available for "
                    "synchronization"));
  EXPECT_FALSE(logs.contains("Realignment completed successfully"));
  EXPECT_FALSE(logs.contains("Cleared history buffers"));
  EXPECT_TRUE(h.chunks.back().echo_cancellation);
  EXPECT_EQ(h.syncer->echo_detector().mic_history().size(), 8 * 2048u);
}

// ---- models ----

// Once the echo is found, the microphone runs through the echo canceller (from
// a fresh state), is judged again by the second detector, and its figure and
// suppression follow the cleaned block.
TEST(SyncerModels, EchoCancellationFeedsTheMicrophoneFiguresFromTheFirstEchoOn) {
  LogCapture logs;
  const auto speech = speech_passage_at(48000, 5.0);
  Harness h;
  ASSERT_TRUE(h.build(source(with_noise(speech, -40.0, 13)), source(speech), true));
  ASSERT_GE(h.run(), 35u);

  NkfEchoCanceller nkf = nkf_echo_canceller_new();
  auto vad = silero_vad_new(1);
  auto snr = snr_estimator_new(4096, 2048, 0.99f);
  auto denoiser = gtcrn_denoiser_new();
  ASSERT_TRUE(vad && snr && denoiser);
  std::vector<float> cleaned(2048), expected(2048);
  bool suppression = false;
  for (std::size_t i = 0; i < h.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const SyncedChunk& c = h.chunks[i];
    ASSERT_EQ(c.echo_cancellation, i >= 7);
    if (c.echo_cancellation) {
      nkf_process(nkf, c.sys_raw_samples, c.mic_raw_samples, cleaned);
      auto v = silero_vad_infer(*vad, cleaned, 1);
      ASSERT_TRUE(v);
      ASSERT_EQ(c.mic_vad, (*v)[0]);
    } else {
      cleaned = c.mic_raw_samples;
    }
    snr_estimate(*snr, cleaned, c.mic_vad);
    ASSERT_EQ(c.mic_noise_suppression, snr->smoothed_snr_db() < 20.0f);
    if (c.mic_noise_suppression != suppression) reset_model_caches(*denoiser);
    suppression = c.mic_noise_suppression;
    if (suppression) {
      gtcrn_process(*denoiser, cleaned, expected);
    } else {
      expected = cleaned;
    }
    ASSERT_EQ(c.mic_samples, expected);
  }
}

// Suppression follows each track's smoothed figure around 20 dB; every switch
// clears that track's suppressor. The system track is clean speech for 20 s
// (its figure rises through 20 dB) and then speech in loud noise (it falls
// again); the microphone carries other speech, with no echo between them.
TEST(SyncerModels, NoiseSuppressionFollowsTheSmoothedFigureAndEverySwitchResets) {
  LogCapture logs;
  auto sys_audio = speech_passage_at(48000, 20.0, "en-us", 0.5);
  const auto noisy = with_noise(speech_passage_at(48000, 12.0, "en-us", 0.5, 2), 0.0, 14);
  sys_audio.insert(sys_audio.end(), noisy.begin(), noisy.end());
  const auto mic_audio = speech_passage_at(48000, 32.0, "en-gb", 0.5, 3);

  struct Track {
    std::string name;
    std::vector<float> SyncedChunk::*raw;
    std::vector<float> SyncedChunk::*processed;
    float SyncedChunk::*vad;
    bool SyncedChunk::*flag;
    const GtcrnDenoiser& (AudioTrackSyncer::*denoiser)() const;
    std::string line;
    std::size_t min_switches;
  };
  const Track tracks[] = {
      {"microphone", &SyncedChunk::mic_raw_samples, &SyncedChunk::mic_samples, &SyncedChunk::mic_vad,
       &SyncedChunk::mic_noise_suppression, &AudioTrackSyncer::mic_denoiser, "Mic noise suppression enabled: ", 2},
      {"system", &SyncedChunk::sys_raw_samples, &SyncedChunk::sys_samples, &SyncedChunk::sys_vad,
       &SyncedChunk::sys_noise_suppression, &AudioTrackSyncer::sys_denoiser, "Sys noise suppression enabled: ", 3},
  };
  struct Reference {
    SnrEstimator snr;
    GtcrnDenoiser denoiser;
    bool flag = false;
    std::size_t switches = 0;
  };
  std::vector<Reference> refs;
  for (int t = 0; t < 2; ++t) refs.push_back({*snr_estimator_new(4096, 2048, 0.99f), *gtcrn_denoiser_new()});

  Harness h;
  ASSERT_TRUE(h.build(source(mic_audio), source(sys_audio), true));
  std::vector<float> expected(2048);
  for (std::size_t i = 0;; ++i) {
    auto c = syncer_next_chunk(*h.syncer);
    if (!c) break;
    ASSERT_FALSE(c->echo_cancellation);
    for (int t = 0; t < 2; ++t) {
      const Track& tr = tracks[t];
      Reference& ref = refs[t];
      SCOPED_TRACE(fmt::format("{} step {}", tr.name, i));
      snr_estimate(ref.snr, (*c).*tr.raw, (*c).*tr.vad);
      const bool flag = (*c).*tr.flag;
      ASSERT_EQ(flag, ref.snr.smoothed_snr_db() < 20.0f) << ref.snr.smoothed_snr_db();
      if (flag != ref.flag) {
        ++ref.switches;
        reset_model_caches(ref.denoiser);
        ASSERT_EQ(logs.count(tr.line + (flag ? "true" : "false")), (ref.switches + (flag ? 1 : 0)) / 2);
        // Switched off: the suppressor was cleared and is left so.
        if (!flag) {
          ASSERT_TRUE(is_fresh(((*h.syncer).*tr.denoiser)()));
        }
      }
      ref.flag = flag;
      if (flag) {
        gtcrn_process(ref.denoiser, (*c).*tr.raw, expected);
        ASSERT_EQ((*c).*tr.processed, expected);
      } else {
        ASSERT_EQ((*c).*tr.processed, (*c).*tr.raw);
      }
    }
  }
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(tracks[t].name);
    EXPECT_GE(refs[t].switches, tracks[t].min_switches);
    EXPECT_EQ(logs.count(tracks[t].line), refs[t].switches);
  }
}

// ---- the step's pieces ----

TEST(FillTrackSamples, TakesFromTheQueueFirstAndKeepsTheRest) {
  LogCapture logs;
  std::vector<float> ramp(100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  VectorSource src;
  src.samples = ramp;
  src.chunk_frames = 30;
  src.first_chunk.clear();  // the recorder's first read gives an empty chunk
  VectorRecorder rec(src);
  TrackQueue queue;
  queue.push_back({-2.0f, -1.0f});
  std::vector<float> out;

  ASSERT_EQ(fill_track_samples(queue, rec, 40, out), Result<bool>(true));
  std::vector<float> want = {-2.0f, -1.0f};
  want.insert(want.end(), ramp.begin(), ramp.begin() + 38);
  EXPECT_EQ(out, want);
  EXPECT_EQ(queue.size(), 22u);  // the rest of the second 30-sample chunk

  ASSERT_EQ(fill_track_samples(queue, rec, 22, out), Result<bool>(true));
  EXPECT_EQ(out, std::vector<float>(ramp.begin() + 38, ramp.begin() + 60));
  EXPECT_TRUE(queue.empty());

  // 40 samples remain: asking for 50 reaches the end of the stream.
  ASSERT_EQ(fill_track_samples(queue, rec, 50, out), Result<bool>(false));
  EXPECT_TRUE(logs.contains("INFO tarvex_recorder::sync::syncer: No more audio data available"));
}

TEST(FillTrackSamples, PassesARecorderErrorOn) {
  VectorSource src;
  src.samples = std::vector<float>(100, 0.5f);
  src.chunk_frames = 30;
  src.first_chunk.clear();
  src.error_reads = {2};  // after one 30-sample chunk
  VectorRecorder rec(src);
  TrackQueue queue;
  std::vector<float> out;
  auto r = fill_track_samples(queue, rec, 60, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "simulated read error");
}

TEST(DiscardTrackSamples, DropsFromTheRecorderAndQueuesTheRest) {
  struct Case {
    std::string name;
    std::uint64_t count;
    std::vector<std::string> lines;
    std::size_t queued;  // samples added behind the queue's own
    float first_kept;
  };
  const Case cases[] = {
      {"nothing", 0, {}, 0, 0.0f},
      {"part of one chunk", 100, {"Discarded 100 samples from chunk, kept 380 samples for processing"}, 380, 100.0f},
      {"a chunk and a part",
       600,
       {"Discarded entire chunk of 480 samples, 120 remaining",
        "Discarded 120 samples from chunk, kept 360 samples for processing"},
       360,
       600.0f},
      {"two whole chunks",
       960,
       {"Discarded entire chunk of 480 samples, 480 remaining", "Discarded entire chunk of 480 samples, 0 remaining"},
       0,
       0.0f},
  };
  std::vector<float> ramp(4800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    VectorSource src = source(ramp);
    src.first_chunk.clear();
    VectorRecorder rec(src);
    ASSERT_EQ(std::get<AudioChunk>(rec.read_chunk()).samples.size(), 0u);  // the first chunk, as the syncer takes it
    TrackQueue queue;
    queue.push_back({-1.0f, -2.0f, -3.0f});
    ASSERT_TRUE(discard_track_samples(rec, c.count, queue));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << i;
    // Queued samples stay in front; the kept ones follow.
    ASSERT_EQ(queue.size(), 3 + c.queued);
    EXPECT_EQ(queue.blocks.front().front(), -1.0f);
    if (c.queued) {
      EXPECT_EQ(queue.blocks.back().front(), c.first_kept);
    }
  }
}

TEST(DiscardTrackSamples, EndOfStreamAndErrorsFail) {
  VectorSource ending = source(std::vector<float>(500, 0.1f));
  VectorRecorder short_rec(ending);
  (void)short_rec.read_chunk();
  TrackQueue queue;
  auto r = discard_track_samples(short_rec, 600, queue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not enough audio data available for synchronization");

  VectorSource failing = source(std::vector<float>(5000, 0.1f));
  failing.error_reads = {2};
  VectorRecorder bad(failing);
  (void)bad.read_chunk();
  r = discard_track_samples(bad, 600, queue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "simulated read error");
}
