// The dictation session's WAV reader: sample scaling per encoding, the first
// channel only, the files it refuses, and the odd files it reads with a WARN.
#include "record/wav_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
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

namespace {

// Where the samples of a file's data chunk begin.
std::size_t data_offset(const std::vector<std::uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  return text.find("data", 12) + 8;
}

}  // namespace

TEST(WavInput, NonFiniteFloatSamplesOfTheFirstChannelBecomeZeroWithOneWarn) {
  TempDir dir;
  const std::string path = dir.file("nan.wav");
  std::vector<float> left = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, right(left.size(), 0.75f);
  write_wav(path, interleave(left, right), 2, 16000, SF_FORMAT_FLOAT);
  // Written over the file, so no writer can touch them.
  auto bytes = read_bytes(path);
  const std::size_t at = data_offset(bytes);
  auto poke = [&](std::size_t frame, int channel, float v) {
    std::memcpy(&bytes[at + (frame * 2 + static_cast<std::size_t>(channel)) * 4], &v, 4);
  };
  poke(1, 0, NAN);
  poke(3, 0, INFINITY);
  poke(4, 0, -INFINITY);
  poke(2, 1, NAN);  // the second channel is not read
  write_bytes(path, bytes);

  LogCapture logs;
  auto wav = read_wav_first_channel(path);
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  EXPECT_EQ(wav->samples, (std::vector<float>{0.1f, 0.0f, 0.3f, 0.0f, 0.0f, 0.6f}));
  EXPECT_EQ(LogCapture::lines(),
            (std::vector<std::string>{"WARN tarvex_recorder::record::wav_input: Replaced 3 non-finite samples (NaN or "
                                      "infinity) by 0 source=\"" + path + "\""}));
}

TEST(WavInput, ADataChunkLongerThanTheFileIsReadAsFarAsItGoesWithAWarn) {
  TempDir dir;
  const std::vector<float> ramp = [] {
    std::vector<float> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) / 2000.0f;
    return v;
  }();
  struct Case {
    const char* name;
    int subtype;  // the float file has more chunks before its data
    std::size_t sample_bytes;
    std::size_t kept_bytes;  // of the data; all of it: not truncated
    std::size_t samples_read;
  };
  const Case cases[] = {
      {"i16 half", SF_FORMAT_PCM_16, 2, 1000, 500},
      {"i16 half and a byte", SF_FORMAT_PCM_16, 2, 1001, 500},
      {"f32 a quarter", SF_FORMAT_FLOAT, 4, 1000, 250},
      {"i16 whole", SF_FORMAT_PCM_16, 2, 2000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    write_wav(path, ramp, 1, 16000, c.subtype);
    const auto bytes = read_bytes(path);
    const std::size_t at = data_offset(bytes);
    ASSERT_EQ(bytes.size(), at + ramp.size() * c.sample_bytes) << "the data chunk comes last";
    write_bytes(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at + c.kept_bytes)));

    LogCapture logs;
    auto wav = read_wav_first_channel(path);
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    ASSERT_EQ(wav->samples.size(), c.samples_read);
    for (std::size_t i = 0; i < c.samples_read; ++i) ASSERT_NEAR(wav->samples[i], ramp[i], 1e-4) << i;
    const std::size_t declared = ramp.size() * c.sample_bytes;
    if (c.kept_bytes == declared) {
      EXPECT_TRUE(LogCapture::lines().empty());
      continue;
    }
    EXPECT_EQ(LogCapture::lines(),
              (std::vector<std::string>{fmt::format("WARN tarvex_recorder::record::wav_input: Truncated wav file: its "
                                                    "data chunk claims {} bytes, the file holds {} path=\"{}\"",
                                                    declared, c.kept_bytes, path)}));
  }

  // A WAV written to a pipe cannot go back to its header: 0xFFFFFFFF there
  // says "as long as the file", and is no truncation.
  const std::string path = dir.file("streamed.wav");
  write_wav(path, ramp, 1, 16000, SF_FORMAT_PCM_16);
  auto bytes = read_bytes(path);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(data_offset(bytes)) - 4, 4, std::uint8_t{0xff});
  write_bytes(path, bytes);
  LogCapture logs;
  auto wav = read_wav_first_channel(path);
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  EXPECT_EQ(wav->samples.size(), ramp.size());
  EXPECT_TRUE(LogCapture::lines().empty());
}
