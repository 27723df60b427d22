#include "record/file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "support/files.hpp"
#include "support/flac.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using namespace tarvex::testkit;

namespace {

std::vector<std::int32_t> noise(std::size_t n, unsigned seed, std::int32_t amplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> d(-amplitude, amplitude);
  std::vector<std::int32_t> out(n);
  for (auto& s : out) s = d(rng);
  return out;
}

std::vector<AudioChunk> drain(FileRecorder& r) {
  std::vector<AudioChunk> out;
  for (;;) {
    auto c = r.read_chunk();
    if (std::holds_alternative<EndOfStream>(c)) return out;
    out.push_back(std::get<AudioChunk>(std::move(c)));
  }
}

}  // namespace

TEST(ReadStereoFlac, ChunksOf2048FramesWithinFlacFramesAndTimestampsFromTheRate) {
  struct Case {
    const char* name;
    unsigned rate;
    bool by_worker;
    std::uint64_t ns_apart;
  } cases[] = {
      {"16 kHz from the audio worker's writer", 16000, true, 128'000'000},
      {"16 kHz from the flac tool", 16000, false, 128'000'000},
      {"44.1 kHz from the flac tool", 44100, false, 46'438'400},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::to_string(c.rate) + (c.by_worker ? "w" : "t") + ".flac");
    auto input = noise(2 * 10000, c.rate, 30000);
    input[0] = -32768;
    input[1] = 32767;
    if (c.by_worker) {
      worker_encode(path, input);
    } else {
      flac_tool_encode(path, input, 2, c.rate, 16);
    }
    LogCapture logs;
    auto loaded = read_stereo_flac(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->chunk_count, 5u);
    auto left = drain(*loaded->left);
    auto right = drain(*loaded->right);
    ASSERT_EQ(left.size(), 5u);
    ASSERT_EQ(right.size(), 5u);
    const std::size_t sizes[] = {2048, 2048, 2048, 2048, 1808};
    std::size_t frame = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(left[i].samples.size(), sizes[i]);
      ASSERT_EQ(right[i].samples.size(), sizes[i]);
      EXPECT_EQ(left[i].index, i);
      EXPECT_EQ(right[i].index, i);
      EXPECT_EQ(left[i].sample_rate, c.rate);
      EXPECT_EQ(left[i].timestamp_ns, left[0].timestamp_ns + i * c.ns_apart);
      EXPECT_EQ(right[i].timestamp_ns, left[i].timestamp_ns);
      for (std::size_t j = 0; j < sizes[i]; ++j, ++frame) {
        ASSERT_EQ(left[i].samples[j], static_cast<float>(input[2 * frame]) / 32768.0f);
        ASSERT_EQ(right[i].samples[j], static_cast<float>(input[2 * frame + 1]) / 32768.0f);
      }
    }
    EXPECT_EQ(left[0].samples[0], -1.0f);
    EXPECT_FLOAT_EQ(right[0].samples[0], 0.999969482f);
    EXPECT_EQ(logs.records("Opening stereo FLAC file for replay: " + path).size(), 1u);
    EXPECT_EQ(logs.records(fmt::format("Stereo FLAC file info - Sample rate: {} Hz, Channels: 2, Bits per sample: 16",
                                       c.rate))
                  .size(),
              1u);
    EXPECT_EQ(logs.records("Loaded 5 stereo chunks for replay").size(), 1u);
  }
}

TEST(ReadStereoFlac, TwentyFourBitSamplesAreScaledByTheirOwnRange) {
  TempDir dir;
  std::string path = dir.file("hi.flac");
  std::vector<std::int32_t> input = {8388607, -8388608, 1, -1, 4194304, 0};
  flac_tool_encode(path, input, 2, 16000, 24);
  auto loaded = read_stereo_flac(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto left = drain(*loaded->left);
  auto right = drain(*loaded->right);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].samples, (std::vector<float>{8388607 / 8388608.0f, 1 / 8388608.0f, 0.5f}));
  EXPECT_EQ(right[0].samples, (std::vector<float>{-1.0f, -1 / 8388608.0f, 0.0f}));
}

TEST(ReadStereoFlac, MonoFileIsRefused) {
  TempDir dir;
  std::string path = dir.file("mono.flac");
  worker_encode(path, noise(5000, 3, 1000), 1);
  LogCapture logs;
  auto loaded = read_stereo_flac(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Only stereo (2-channel) FLAC files are supported for replay");
  auto rec = logs.records("Only stereo (2-channel) FLAC files are supported for replay");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("ERROR "), std::string::npos);
  EXPECT_NE(rec[0].find("error_type=\"unsupported_channel_count\" channels=1 expected_channels=2"), std::string::npos)
      << rec[0];
}

TEST(ReadStereoFlac, FileWithoutAudioFramesLoadsNoChunks) {
  TempDir dir;
  std::string path = dir.file("empty.flac");
  worker_encode(path, {});
  auto loaded = read_stereo_flac(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->chunk_count, 0u);
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(loaded->left->read_chunk()));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(loaded->right->read_chunk()));
}

TEST(ReadStereoFlac, DecodeErrorKeepsTheChunksBeforeIt) {
  TempDir dir;
  std::string path = dir.file("damaged.flac");
  auto input = noise(2 * 10000, 9, 30000);
  worker_encode(path, input);
  // Damage the last FLAC frame (1808 frames of noise, several kilobytes).
  auto bytes = read_bytes(path);
  bytes[bytes.size() - 100] ^= 0x5A;
  write_bytes(path, bytes);

  LogCapture logs;
  auto loaded = read_stereo_flac(path);
  ASSERT_TRUE(loaded) << "a decode error ends the loading without failing it";
  EXPECT_EQ(loaded->chunk_count, 4u);
  auto left = drain(*loaded->left);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[3].samples.back(), static_cast<float>(input[2 * 8191]) / 32768.0f);
  auto read_failed = logs.records("Error reading FLAC samples");
  ASSERT_EQ(read_failed.size(), 1u);
  EXPECT_NE(read_failed[0].find("error_type=\"flac_read_failed\" error_message="), std::string::npos) << read_failed[0];
  auto chunk_failed = logs.records("Error reading stereo chunk");
  ASSERT_EQ(chunk_failed.size(), 1u);
  EXPECT_NE(chunk_failed[0].find("error_type=\"stereo_chunk_read_failed\" error_message=\"Failed to read FLAC samples\""),
            std::string::npos)
      << chunk_failed[0];
  EXPECT_EQ(logs.records("Loaded 4 stereo chunks for replay").size(), 1u);
}

TEST(ReadStereoFlac, OpenAndStreamErrorsNameTheirCause) {
  TempDir dir;
  std::string text = dir.file("notes.flac");
  write_bytes(text, std::vector<std::uint8_t>(5000, 'x'));
  std::string empty = dir.file("empty.flac");
  write_bytes(empty, {});
  // Cut inside the metadata that follows a whole STREAMINFO block.
  std::string cut = dir.file("cut.flac");
  flac_tool_encode(cut, noise(2 * 5000, 3, 1000), 2, 16000, 16);
  auto whole = read_bytes(cut);
  ASSERT_EQ(whole[4] & 0x80, 0) << "STREAMINFO is followed by more metadata";
  write_bytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 4 + 4 + 34 + 10));
  // Stream information whose sample rate is 0: the frames still decode, but
  // no timestamp could be computed.
  std::string zero_rate = dir.file("zero.flac");
  worker_encode(zero_rate, noise(2 * 5000, 4, 1000));
  auto b = read_bytes(zero_rate);
  b[18] = 0;
  b[19] = 0;
  b[20] &= 0x0F;
  write_bytes(zero_rate, b);

  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"missing file", dir.file("absent.flac"), "No such file or directory (os error 2)"},
      {"directory", dir.path().string(), "Failed to open FLAC stream: Is a directory (os error 21)"},
      {"text file", text, "Failed to open FLAC stream: lost sync"},
      {"empty file", empty, "Failed to open FLAC stream: no stream information"},
      {"truncated metadata", cut, "Failed to open FLAC stream: FLAC__STREAM_DECODER_END_OF_STREAM"},
      {"sample rate 0", zero_rate, "Failed to open FLAC stream: sample rate is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = read_stereo_flac(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

TEST(FileRecorder, StoppingOneRecorderLeavesTheOtherReading) {
  TempDir dir;
  std::string path = dir.file("a.flac");
  worker_encode(path, noise(2 * 6000, 2, 1000));
  auto loaded = read_stereo_flac(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(std::holds_alternative<AudioChunk>(loaded->right->read_chunk()));
  loaded->right->stop();
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(loaded->right->read_chunk()));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(loaded->right->read_chunk()));
  EXPECT_EQ(drain(*loaded->left).size(), 3u);
}

TEST(FileRecorder, TwoLoadsGiveTheSameIndexesAndRelativeTimestamps) {
  TempDir dir;
  std::string path = dir.file("a.flac");
  worker_encode(path, noise(2 * 9000, 2, 1000));
  auto first = read_stereo_flac(path);
  auto second = read_stereo_flac(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto a = drain(*first->right);
  auto b = drain(*second->right);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_LE(a[0].timestamp_ns, b[0].timestamp_ns) << "each load starts from its own clock reading";
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].index, b[i].index);
    EXPECT_EQ(a[i].timestamp_ns - a[0].timestamp_ns, b[i].timestamp_ns - b[0].timestamp_ns);
    EXPECT_EQ(a[i].samples, b[i].samples);
  }
}
