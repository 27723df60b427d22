// The dictation session's WAV reader: sample scaling per encoding, the first
// channel only, and the files it refuses.
#include "record/wav_input.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/wav.hpp"

using namespace tarvex;
using namespace tarvex::testkit;

TEST(WavInput, ScalesEachEncodingAndKeepsTheFirstChannel) {
  TempDir dir;
  // Left carries the values, right a constant the result must not show.
  const std::vector<float> left = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f};
  const std::vector<float> right(left.size(), 0.75f);
  struct Case {
    const char* name;
    int subtype;
    bool extensible;
    std::vector<float> expected;
  };
  // libsndfile writes x as round(x * 32767) in 16 bits (-1 as -32768) and x * 2^31
  // in 32; only 16 bits are divided by 32767 on the way back.
  const std::vector<Case> cases = {
      {"i16", SF_FORMAT_PCM_16, false, {0.0f, 16384 / 32767.0f, -16384 / 32767.0f, 1.0f, -32768 / 32767.0f, 8192 / 32767.0f}},
      {"i16x", SF_FORMAT_PCM_16, true, {0.0f, 16384 / 32767.0f, -16384 / 32767.0f, 1.0f, -32768 / 32767.0f, 8192 / 32767.0f}},
      {"i32", SF_FORMAT_PCM_32, false, {0.0f, 0.5f, -0.5f, 2147483647 / 2147483648.0f, -1.0f, 0.25f}},
      {"f32", SF_FORMAT_FLOAT, false, left},
      {"f32x", SF_FORMAT_FLOAT, true, left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    write_wav(path, interleave(left, right), 2, 22050, c.subtype, c.extensible);
    auto wav = read_wav_first_channel(path);
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    EXPECT_EQ(wav->sample_rate, 22050u);
    ASSERT_EQ(wav->samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(wav->samples[i], c.expected[i]) << i;
  }
}

TEST(WavInput, RefusesWhatItCannotRead) {
  TempDir dir;
  const std::vector<float> tone = {0.1f, 0.2f, 0.3f, 0.4f};
  struct Case {
    const char* name;
    int subtype;  // 0: the bytes below instead of a written file
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"alaw", SF_FORMAT_ALAW, "", "Unsupported wav encoding: A-law"},
      {"ulaw", SF_FORMAT_ULAW, "", "Unsupported wav encoding: µ-law"},
      {"adpcm", SF_FORMAT_IMA_ADPCM, "", "Unsupported wav encoding: IMA ADPCM"},
      {"text", 0, "just some text, not a wave file", "Invalid wav: not a RIFF/WAVE file"},
      {"no-fmt", 0, std::string("RIFF\x0c\0\0\0WAVEdata\0\0\0\0", 20), "Invalid wav: no fmt chunk before the audio data"},
      {"short-fmt", 0, std::string("RIFF\x14\0\0\0WAVEfmt \x04\0\0\0\x01\0\x01\0", 24), "Invalid wav: fmt chunk of 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    if (c.subtype) write_wav(path, tone, 1, 8000, c.subtype);
    else write_bytes(path, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    auto wav = read_wav_first_channel(path);
    ASSERT_FALSE(wav.has_value());
    EXPECT_EQ(wav.error().message(), c.error);
  }
  auto missing = read_wav_first_channel(dir.file("missing.wav"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to open wav file " + dir.file("missing.wav") + ": No such file or directory (os error 2)");
}
