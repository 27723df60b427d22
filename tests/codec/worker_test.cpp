#include "codec/worker.hpp"

#include "codec/flac.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "record/file.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/tmpfs.hpp"
#include "support/wait.hpp"
#include "thread.hpp"

using namespace tarvex;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::int16_t> noise(std::size_t n, unsigned seed, int amplitude = 12000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(d(rng));
  return out;
}

AudioWorkerMessage message(unsigned seed, std::size_t mic = 2048, std::size_t sys = 2048, std::size_t mic_raw = 2048,
                           std::size_t sys_raw = 2048) {
  return {noise(mic, seed), noise(sys, seed + 1000), noise(mic_raw, seed + 2000), noise(sys_raw, seed + 3000)};
}

struct Worker {
  Sender<AudioWorkerMessage> sender;
  JoinHandle<void> handle;

  static Worker start(std::optional<std::string> output, std::optional<std::string> checkpoint) {
    auto [tx, rx] = channel<AudioWorkerMessage>();
    auto h = spawn_thread("audio-worker", [rx = std::move(rx), output, checkpoint]() mutable {
      audio_worker_run(std::move(rx), output, checkpoint);
    });
    if (!h) throw std::runtime_error(h.error());
    return {std::move(tx), std::move(*h)};
  }
  std::expected<void, std::string> stop() {
    sender.reset();
    return handle.join();
  }
};

std::string tool(const std::string& command) {
  auto r = run_command(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return trimmed(r.output);
}

std::vector<std::int16_t> decode_to_s16(const std::string& path) {
  std::string raw = path + ".raw";
  tool("ffmpeg -v error -y -i " + shell_quote(path) + " -f s16le -acodec pcm_s16le " + shell_quote(raw));
  return s16le_samples(read_bytes(raw));
}

std::vector<std::int16_t> mix_of(const AudioWorkerMessage& m) {
  std::vector<std::int16_t> out;
  mix_tracks(m.mic_samples, m.sys_samples, out);
  return out;
}

// An output writer that records what the worker asks of it.
struct Recorded {
  std::mutex mu;
  std::vector<Clock::time_point> finishes;
  std::size_t samples = 0;
};
class RecordingWriter final : public AudioWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  Result<void> write_samples(std::span<const std::int16_t> s) override {
    std::lock_guard lk(r_->mu);
    r_->samples += s.size();
    return {};
  }
  Result<void> finish() override {
    std::lock_guard lk(r_->mu);
    r_->finishes.push_back(Clock::now());
    return {};
  }
  Result<void> close() override { return {}; }

 private:
  std::shared_ptr<Recorded> r_;
};

struct RecordingWorker {
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  Sender<AudioWorkerMessage> sender;
  JoinHandle<void> handle;
  Clock::time_point started;

  RecordingWorker() {
    auto [tx, rx] = channel<AudioWorkerMessage>();
    sender = std::move(tx);
    started = Clock::now();
    auto h = spawn_thread("audio-worker", [rx = std::move(rx), r = recorded]() mutable {
      detail::audio_worker_run_with(
          std::move(rx), std::nullopt,
          [r]() -> Result<std::unique_ptr<AudioWriter>> { return std::make_unique<RecordingWriter>(r); }, std::nullopt);
    });
    handle = std::move(*h);
  }
  std::vector<Clock::time_point> finishes() {
    std::lock_guard lk(recorded->mu);
    return recorded->finishes;
  }
  bool wait_for_finishes(std::size_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (finishes().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

std::uint32_t wav_data_size(const std::string& path) {
  auto b = read_bytes(path);
  if (b.size() < 44) return 0;
  return b[40] | (b[41] << 8) | (b[42] << 16) | (std::uint32_t(b[43]) << 24);
}

}  // namespace

// ---------------------------------------------------------------- mixing

TEST(MixTracks, SumsWithMissingSamplesAsZeroAndSaturates) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> mic, sys, mix;
  } cases[] = {
      {"equal lengths", {1, -2, 300}, {10, 20, -300}, {11, 18, 0}},
      {"shorter system track", {5, 6, 7, 8}, {1, 1}, {6, 7, 7, 8}},
      {"shorter microphone track", {}, {4, -4}, {4, -4}},
      {"above the range", {30000, 32767}, {10000, 1}, {32767, 32767}},
      {"below the range", {-30000, -32768}, {-10000, -1}, {-32768, -32768}},
      {"opposite extremes", {32767}, {-32768}, {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> out = {99, 99, 99, 99, 99, 99, 99};
    mix_tracks(c.mic, c.sys, out);
    EXPECT_EQ(out, c.mix);
  }
}

TEST(MixTracks, LongerMicrophoneTrackFillsTheTail) {
  auto m = message(1, 2048, 2000);
  auto mix = mix_of(m);
  ASSERT_EQ(mix.size(), 2048u);
  EXPECT_TRUE(std::equal(mix.begin() + 2000, mix.end(), m.mic_samples.begin() + 2000));
}

TEST(InterleaveTracks, FramesForTheShorterTrack) {
  struct Case {
    std::vector<std::int16_t> left, right, frames;
  } cases[] = {
      {{1, 2, 3}, {-1, -2, -3}, {1, -1, 2, -2, 3, -3}},
      {{1, 2, 3}, {-1}, {1, -1}},
      {{}, {7, 8}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> out(5, 42);
    interleave_tracks(c.left, c.right, out);
    EXPECT_EQ(out, c.frames);
  }
}

// ---------------------------------------------------------------- worker

TEST(AudioWorker, WritesTheMixAndTheStereoCheckpointForEachOutputFormat) {
  TempDir dir;
  for (const char* name : {"out.wav", "out.flac", "out.aac"}) {
    SCOPED_TRACE(name);
    std::string output = dir.file(name);
    std::string checkpoint = dir.file(std::string(name) + ".audio.flac");
    LogCapture logs;
    auto w = Worker::start(output, checkpoint);
    std::vector<AudioWorkerMessage> sent;
    sent.push_back(message(1, 2048, 2000, 2048, 2040));  // the unequal lists of one step
    for (unsigned i = 2; i <= 6; ++i) sent.push_back(message(i));
    for (const auto& m : sent) ASSERT_TRUE(w.sender.send(m));
    ASSERT_TRUE(w.stop());
    EXPECT_EQ(logs.records("Finalizing all audio writers").size(), 1u);

    std::vector<std::int16_t> mix;
    std::vector<std::int16_t> stereo;
    for (const auto& m : sent) {
      auto x = mix_of(m);
      mix.insert(mix.end(), x.begin(), x.end());
      std::vector<std::int16_t> f;
      interleave_tracks(m.mic_raw_samples, m.sys_raw_samples, f);
      stereo.insert(stereo.end(), f.begin(), f.end());
    }
    EXPECT_EQ(tool("metaflac --show-channels " + shell_quote(checkpoint)), "2");
    EXPECT_EQ(tool("metaflac --show-total-samples " + shell_quote(checkpoint)), std::to_string(2040 + 5 * 2048));
    EXPECT_EQ(decode_to_s16(checkpoint), stereo);
    auto decoded = decode_to_s16(output);
    if (std::string(name).ends_with(".aac")) {
      EXPECT_GE(decoded.size(), mix.size());
    } else {
      EXPECT_EQ(decoded, mix);
    }
  }
}

TEST(AudioWorker, CheckpointReadsBackAsTheTwoTracksWritten) {
  TempDir dir;
  std::string checkpoint = dir.file("audio.flac");
  auto w = Worker::start(std::nullopt, checkpoint);
  std::vector<std::int16_t> mic, sys;
  for (unsigned i = 0; i < 9; ++i) {
    auto m = message(10 * i + 1);
    m.mic_raw_samples[0] = -32768;
    m.sys_raw_samples[0] = 32767;
    mic.insert(mic.end(), m.mic_raw_samples.begin(), m.mic_raw_samples.end());
    sys.insert(sys.end(), m.sys_raw_samples.begin(), m.sys_raw_samples.end());
    ASSERT_TRUE(w.sender.send(std::move(m)));
  }
  ASSERT_TRUE(w.stop());

  auto loaded = read_stereo_flac(checkpoint);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->chunk_count, 9u);
  auto collect = [](FileRecorder& r) {
    std::vector<std::int16_t> out;
    for (;;) {
      auto c = r.read_chunk();
      if (!std::holds_alternative<AudioChunk>(c)) break;
      for (float v : std::get<AudioChunk>(c).samples) out.push_back(static_cast<std::int16_t>(v * 32768.0f));
    }
    return out;
  };
  EXPECT_EQ(collect(*loaded->left), mic);
  EXPECT_EQ(collect(*loaded->right), sys);
}

TEST(AudioWorker, WithoutOutputOrCheckpointWritesNothing) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  LogCapture logs;
  auto w = Worker::start(std::nullopt, std::nullopt);
  for (unsigned i = 0; i < 5; ++i) ASSERT_TRUE(w.sender.send(message(i)));
  auto joined = w.stop();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(joined) << joined.error();
  EXPECT_EQ(logs.records("Finalizing all audio writers").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AudioWorker, FinishesAboutOncePerSecondInSilence) {
  RecordingWorker w;
  ASSERT_TRUE(w.wait_for_finishes(3, 15s));
  auto f = w.finishes();
  EXPECT_GE(f[0] - w.started, 990ms);
  EXPECT_GE(f[1] - f[0], 990ms);
  EXPECT_GE(f[2] - f[1], 990ms);
  EXPECT_GE(f[2] - w.started, 2970ms) << "no more than three in the first three seconds";
  w.sender.reset();
  ASSERT_TRUE(w.handle.join());
  EXPECT_GE(w.finishes().size(), 4u) << "and once more at the end";
}

TEST(AudioWorker, FinishesAboutOncePerSecondWhileMessagesFlow) {
  RecordingWorker w;
  auto end = w.started + 2500ms;
  unsigned sent = 0;
  while (Clock::now() < end) {
    ASSERT_TRUE(w.sender.send(message(sent++, 2048, 2048, 0, 0)));
    std::this_thread::sleep_for(100ms);
  }
  auto during = w.finishes();
  w.sender.reset();
  ASSERT_TRUE(w.handle.join());
  EXPECT_EQ(w.recorded->samples, sent * 2048u);
  ASSERT_GE(during.size(), 1u);
  EXPECT_LE(during.size(), 2u);
  EXPECT_GE(during[0] - w.started, 990ms);
  for (std::size_t i = 1; i < during.size(); ++i) EXPECT_GE(during[i] - during[i - 1], 990ms);
  EXPECT_EQ(w.finishes().size(), during.size() + 1) << "the final finish";
}

TEST(AudioWorker, WavOutputIsCompleteAfterEachFinishWhileRecording) {
  TempDir dir;
  std::string output = dir.file("live.wav");
  auto w = Worker::start(output, std::nullopt);
  std::vector<std::int16_t> mix;
  unsigned seed = 0;
  for (unsigned batch : {5u, 3u}) {
    for (unsigned i = 0; i < batch; ++i) {
      auto m = message(++seed);
      auto x = mix_of(m);
      mix.insert(mix.end(), x.begin(), x.end());
      ASSERT_TRUE(w.sender.send(std::move(m)));
    }
    SCOPED_TRACE(mix.size());
    ASSERT_TRUE(eventually([&] { return wav_data_size(output) == mix.size() * 2; }, 10s, 20ms));
    EXPECT_EQ(tool("soxi -s " + shell_quote(output)), std::to_string(mix.size()));
    EXPECT_EQ(decode_to_s16(output), mix);
  }
  ASSERT_TRUE(w.stop());
}

// One file that cannot be made costs only itself: it is logged at once, with
// its path and the reason, and the other file gets every message.
TEST(AudioWorker, AFileThatCannotBeCreatedCostsOnlyItself) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("a-folder.flac"));
  struct Case {
    const char* name;
    std::string output, checkpoint;
    std::string failure;  // the worker's error, after "Audio worker failed: "
    std::string record;   // the ERROR at once
  };
  const Case cases[] = {
      {"output in a missing folder", dir.file("missing/out.wav"), dir.file("audio.flac"),
       "Failed to create audio output " + dir.file("missing/out.wav") + ": No such file or directory (os error 2)",
       "Failed to create audio output path=\"" + dir.file("missing/out.wav") +
           "\" error=No such file or directory (os error 2) error_type=\"audio_worker_failed\""},
      {"checkpoint in a missing folder", dir.file("out.wav"), dir.file("missing/audio.flac"),
       "Failed to create checkpoint audio " + dir.file("missing/audio.flac") + ": No such file or directory (os error 2)",
       "Failed to create checkpoint audio path=\"" + dir.file("missing/audio.flac") +
           "\" error=No such file or directory (os error 2) error_type=\"audio_worker_failed\""},
      {"checkpoint on a folder", dir.file("out.wav"), dir.file("a-folder.flac"),
       "Failed to create checkpoint audio " + dir.file("a-folder.flac") + ": Is a directory (os error 21)",
       "Failed to create checkpoint audio path=\"" + dir.file("a-folder.flac") + "\" error=Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(dir.file("out.wav"), ec);
    std::filesystem::remove(dir.file("audio.flac"), ec);
    LogCapture logs;
    ::testing::internal::CaptureStderr();
    auto w = Worker::start(c.output, c.checkpoint);
    for (unsigned i = 0; i < 5; ++i) ASSERT_TRUE(w.sender.send(message(i)));
    const bool logged_at_once = eventually([&] { return !logs.records(c.record).empty(); }, 10s, 10ms);
    auto joined = w.stop();
    ASSERT_TRUE(log::flush());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged_at_once) << "not logged while the worker ran";
    ASSERT_EQ(logs.records(c.record).size(), 1u);
    EXPECT_EQ(logs.records(c.record)[0].rfind("ERROR ", 0), 0u) << logs.records(c.record)[0];

    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "Audio worker failed: " + c.failure);
    EXPECT_NE(err.find("thread 'audio-worker' aborted: Audio worker failed: " + c.failure + "\n"), std::string::npos)
        << err;
    EXPECT_TRUE(logs.records("Audio worker failed, exiting...").empty()) << "the worker gave up with a file to write";
    EXPECT_EQ(logs.records("Finalizing all audio writers").size(), 1u);
    if (c.output == dir.file("out.wav")) {
      EXPECT_EQ(tool("soxi -s " + shell_quote(c.output)), std::to_string(5 * 2048));
    } else {
      (void)tool("flac --silent --test " + shell_quote(c.checkpoint));  // fails the test on a non-zero status
      EXPECT_EQ(tool("metaflac --show-total-samples " + shell_quote(c.checkpoint)), std::to_string(5 * 2048));
    }
  }
}

// With every file failed there is nothing to do: the worker ends without
// waiting for its channel to close.
TEST(AudioWorker, WhenEveryFileHasFailedTheWorkerEndsAtOnce) {
  TempDir dir;
  const std::string output = dir.file("missing/out.wav"), checkpoint = dir.file("missing/audio.flac");
  const std::string output_failure = "Failed to create audio output " + output + ": No such file or directory (os error 2)";
  struct Case {
    const char* name;
    std::optional<std::string> checkpoint;
    std::string failure;
  };
  const Case cases[] = {
      {"the output alone", std::nullopt, output_failure},
      {"both", checkpoint,
       output_failure + "; Failed to create checkpoint audio " + checkpoint + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ::testing::internal::CaptureStderr();
    auto w = Worker::start(output, c.checkpoint);
    (void)w.sender.send(message(1));
    auto joined = w.handle.join();
    ASSERT_TRUE(log::flush());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "Audio worker failed: " + c.failure);
    EXPECT_NE(err.find("thread 'audio-worker' aborted: Audio worker failed: " + c.failure + "\n"), std::string::npos)
        << err;
    auto failed = logs.records("Audio worker failed, exiting...");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("ERROR "), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("error=" + c.failure + " error_type=\"audio_worker_failed\""), std::string::npos)
        << failed[0];
    EXPECT_TRUE(logs.records("Finalizing all audio writers").empty());
    EXPECT_FALSE(w.sender.send(message(2))) << "the receiver is gone";
  }
}

// A disk that fills up mid-recording costs the file on it from then on; the
// ERROR comes when the write fails, the other file gets every message, and
// the full one is left whole up to its last frame on disk.
TEST(AudioWorker, AFullDiskCostsOnlyTheFileOnIt) {
  TempDir dir;
  testkit::SmallTmpfs disk(dir.path() / "disk", 64);
  if (disk.refusal()) GTEST_SKIP() << *disk.refusal();
  const std::string output = dir.file("out.wav"), checkpoint = disk.file("audio.flac");
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  auto w = Worker::start(output, checkpoint);
  unsigned sent = 0;
  auto failed_now = [&] { return !logs.records("Failed to write checkpoint audio").empty(); };
  // Noise does not compress: 8 KiB of FLAC per message.
  while (sent < 200 && !failed_now()) {
    ASSERT_TRUE(w.sender.send(message(sent++)));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually(failed_now, 10s, 10ms)) << "the disk never filled";
  for (unsigned i = 0; i < 5; ++i) ASSERT_TRUE(w.sender.send(message(sent++))) << "the worker stopped with the output open";
  auto joined = w.stop();
  (void)::testing::internal::GetCapturedStderr();

  const std::string failure = "Failed to write checkpoint audio " + checkpoint + ": No space left on device (os error 28)";
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Audio worker failed: " + failure);
  auto records = logs.records("Failed to write checkpoint audio");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("path=\"" + checkpoint + "\" error=No space left on device (os error 28)"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(tool("soxi -s " + shell_quote(output)), std::to_string(sent * 2048)) << "the output lost messages";
  // The checks write beside the file, and the disk is full.
  const std::string copy = dir.file("audio.flac");
  std::filesystem::copy_file(checkpoint, copy);
  (void)tool("flac --silent --test " + shell_quote(copy));  // fails the test on a non-zero status
  const auto kept = decode_to_s16(copy);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(tool("metaflac --show-total-samples " + shell_quote(copy)), std::to_string(kept.size() / 2));
}

TEST(AudioWorker, FlacOutputHoldsItsWholeBlocksOnDiskAfterEachFinish) {
  TempDir dir;
  std::string output = dir.file("live.flac");
  auto w = Worker::start(output, std::nullopt);
  // Quiet enough that a whole 4096-sample block stays well under the sink's
  // 8 KiB buffer: only a finish puts it on disk.
  std::vector<std::int16_t> mix;
  for (unsigned i = 1; i <= 3; ++i) {
    AudioWorkerMessage m{noise(2048, i, 60), noise(2048, i + 10, 60), {}, {}};
    auto x = mix_of(m);
    mix.insert(mix.end(), x.begin(), x.end());
    ASSERT_TRUE(w.sender.send(std::move(m)));
  }
  mix.resize(kFlacBlockSize);
  ASSERT_TRUE(eventually([&] { return read_bytes(output).size() > 2000; }, 10s, 20ms))
      << "the finished block never reached the file";
  EXPECT_EQ(decode_to_s16(output), mix);
  ASSERT_TRUE(w.stop());
}

TEST(AudioWorker, WhatCannotBeWrittenAtTheEndFailsTheWorker) {
  // A link to /dev/full gives each format its suffix: every write to the
  // device fails. One message stays in the writers' buffers until the end.
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> output, checkpoint;
  };
  const Case cases[] = {
      {"flac output", "full.flac", std::nullopt},
      {"aac output", "full.aac", std::nullopt},
      {"wav output", "full.wav", std::nullopt},
      {"checkpoint", "out.wav", "full.audio.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      const std::string p = dir.file(*name);
      if (name->starts_with("full")) std::filesystem::create_symlink("/dev/full", p);
      return p;
    };
    LogCapture logs;
    auto w = Worker::start(path(c.output), path(c.checkpoint));
    ASSERT_TRUE(w.sender.send(message(1)));
    auto joined = w.stop();
    ASSERT_FALSE(joined) << "the worker reported files it could not write as complete";
    const std::string what = c.checkpoint ? "checkpoint audio" : "audio output";
    const std::string where = dir.file(c.checkpoint ? *c.checkpoint : *c.output);
    EXPECT_EQ(joined.error(),
              "Audio worker failed: Failed to write " + what + " " + where + ": No space left on device (os error 28)");
    EXPECT_EQ(logs.records("Failed to write " + what).size(), 1u);
    // The last file to fail is the one that leaves the worker nothing.
    EXPECT_EQ(logs.records("Audio worker failed, exiting...").size(), c.checkpoint ? 0u : 1u);
    if (c.checkpoint) {
      EXPECT_EQ(tool("soxi -s " + shell_quote(dir.file(*c.output))), "2048") << "the output is completed all the same";
    }
    for (const auto& name : {c.output, c.checkpoint})
      if (name && name->starts_with("full")) std::filesystem::remove(dir.file(*name));
  }
}

TEST(AudioWorker, WriteErrorEndsTheWorker) {
  LogCapture logs;
  auto w = Worker::start("/dev/full", std::nullopt);
  for (unsigned i = 0; i < 20; ++i) (void)w.sender.send(message(i));
  auto joined = w.handle.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Audio worker failed: Failed to write audio output /dev/full: No space left on device (os error 28)");
  EXPECT_EQ(logs.records("Audio worker failed, exiting...").size(), 1u);
}
