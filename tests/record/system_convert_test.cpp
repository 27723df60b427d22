// Decoding of the tap's raw blocks and the guess of a stream format from
// packet sizes and timing.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "record/system.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using tarvex::test_support::LogCapture;

namespace {

constexpr std::uint32_t kFloat = 1, kSigned = 4, kPacked = 8, kNonInterleaved = 32;

AudioStreamDescription desc(double rate, std::uint32_t flags, std::uint32_t bits, std::uint32_t channels) {
  AudioStreamDescription d;
  d.sample_rate = rate;
  d.format_id = 0x6c70636d;
  d.format_flags = flags;
  d.bits_per_channel = bits;
  d.channels_per_frame = channels;
  d.frames_per_packet = 1;
  d.bytes_per_frame = bits / 8 * ((flags & kNonInterleaved) ? 1 : channels);
  d.bytes_per_packet = d.bytes_per_frame;
  return d;
}

template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

std::vector<std::uint8_t> int24(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::int32_t v : values) {
    auto u = static_cast<std::uint32_t>(v);
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u >> 16));
  }
  return out;
}

// The logging pipeline's rendering of a float field.
std::string f(double x) {
  std::string s = fmt::format("{}", x);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

constexpr const char* kE = "ERROR tarvex_recorder::record::system: ";

}  // namespace

TEST(ConvertTapAudio, DecodesEveryFormatToMono) {
  const float q = 1.0f / 8388608.0f;
  struct Case {
    const char* name;
    AudioStreamDescription d;
    std::vector<std::uint8_t> data;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {"32-bit float stereo, interleaved", desc(48000, kFloat | kPacked, 32, 2), bytes_of<float>({0.5f, -0.5f, 1.0f, 0.0f}),
       {0.0f, 0.5f}},
      {"32-bit float mono", desc(48000, kFloat, 32, 1), bytes_of<float>({0.25f, -1.0f}), {0.25f, -1.0f}},
      {"64-bit float narrowed", desc(48000, kFloat, 64, 2), bytes_of<double>({0.5, 0.25, -0.125, -0.375}),
       {0.375f, -0.25f}},
      {"16-bit signed", desc(44100, kSigned, 16, 1), bytes_of<std::int16_t>({16384, -32768, 1}),
       {0.5f, -1.0f, 1.0f / 32768}},
      {"24-bit signed stereo, 12 bytes", desc(48000, kSigned | kPacked, 24, 2), int24({4194304, 0, -8388608, 8388607}),
       {(4194304 * q + 0.0f) / 2, (-8388608 * q + 8388607 * q) / 2}},
      {"32-bit signed", desc(48000, kSigned, 32, 1), bytes_of<std::int32_t>({1073741824, -2147483647 - 1}), {0.5f, -1.0f}},
      {"non-interleaved stereo: channels one after another", desc(48000, kFloat | kNonInterleaved, 32, 2),
       bytes_of<float>({0.1f, 0.2f, 0.3f, 0.5f, 0.6f, 0.7f}), {(0.1f + 0.5f) / 2, (0.2f + 0.6f) / 2, (0.3f + 0.7f) / 2}},
      {"non-interleaved 16-bit stereo", desc(48000, kSigned | kNonInterleaved, 16, 2),
       bytes_of<std::int16_t>({16384, 0, -16384, 16384}), {0.0f, 0.25f}},
      {"bytes after the last whole sample are left out", desc(48000, kSigned, 16, 1),
       {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x7F}, {0.5f, -0.5f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TapMessage m{c.data, 7, 123456789};
    auto chunk = convert_tap_audio(c.d, m);
    ASSERT_TRUE(chunk) << chunk.error().message();
    ASSERT_EQ(chunk->samples.size(), c.mono.size());
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(chunk->samples[i], c.mono[i]) << i;
    EXPECT_EQ(chunk->index, 7u);
    EXPECT_EQ(chunk->timestamp_ns, 123456789u);
    EXPECT_EQ(chunk->sample_rate, static_cast<std::uint32_t>(c.d.sample_rate));
  }
}

TEST(ConvertTapAudio, RateIsTruncated) {
  auto chunk = convert_tap_audio(desc(44100.9, kFloat, 32, 1), TapMessage{bytes_of<float>({0}), 0, 0});
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->sample_rate, 44100u);
}

TEST(ConvertTapAudio, RefusalsAreLoggedWithTheirFields) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::optional<AudioStreamDescription> d;
    std::vector<std::uint8_t> data;
    std::string error;
    std::string line;
  };
  const Case cases[] = {
      {"eight bits", desc(48000, kSigned, 8, 1), {1, 2}, "Unsupported audio format",
       "Unsupported audio format error_type=\"unsupported_audio_format\" is_float=false bits_per_channel=8 is_signed=true"},
      {"unsigned 16-bit", desc(48000, kPacked, 16, 1), {1, 2}, "Unsupported audio format",
       "Unsupported audio format error_type=\"unsupported_audio_format\" is_float=false bits_per_channel=16 is_signed=false"},
      {"16-bit float", desc(48000, kFloat, 16, 1), {1, 2}, "Unsupported audio format",
       "Unsupported audio format error_type=\"unsupported_audio_format\" is_float=true bits_per_channel=16 is_signed=false"},
      {"three samples for two channels", desc(48000, kFloat, 32, 2), bytes_of<float>({0, 0, 0}),
       "Sample count is not divisible by channel count",
       "Sample count is not divisible by channel count error_type=\"sample_channel_mismatch\" sample_count=3 channel_count=2"},
      {"no channels", desc(48000, kFloat, 32, 0), bytes_of<float>({0, 0}), "Stream description has no channels",
       "Stream description has no channels error_type=\"zero_channel_count\" sample_count=2"},
      {"no description", std::nullopt, {1, 2}, "Stream description not initialized",
       "Stream description not initialized error_type=\"stream_description_not_initialized\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    auto chunk = convert_tap_audio(c.d, TapMessage{c.data, 0, 0});
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().message(), c.error);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{kE + c.line});
  }
}

TEST(CorrectStreamDescription, GuessesRateAndChannelsFromSizeAndTiming) {
  LogCapture logs;
  struct Case {
    const char* name;
    AudioStreamDescription d;
    std::size_t raw_bytes;
    std::uint64_t delta_ns;
    std::uint32_t rate, channels;
    std::string error_ms;
  };
  const Case cases[] = {
      {"48 kHz float stereo, 10 ms; 96 kHz mono fits as well but comes later", desc(48000, kFloat, 32, 1), 3840,
       10'000'000, 48000, 2, "0"},
      {"44.1 kHz 16-bit stereo", desc(48000, kSigned, 16, 2), 1764, 10'000'000, 44100, 2, "0"},
      {"16 kHz 16-bit mono", desc(48000, kSigned, 16, 2), 320, 10'000'000, 16000, 1, "0"},
      {"an odd sample count leaves only mono", desc(48000, kFloat, 32, 2), 1764, 10'000'000, 44100, 1, "0"},
      {"24-bit samples of three bytes", desc(48000, kSigned, 24, 1), 2646, 10'000'000, 44100, 2, "0"},
      {"512 frames at 48 kHz, truncated duration", desc(44100, kFloat, 32, 2), 4096, 10'666'666, 48000, 2, "0"},
      {"22.05 kHz mono (its stereo always reads as 44.1 kHz mono first)", desc(48000, kFloat, 32, 2), 1764, 20'000'000,
       22050, 1, "0"},
      {"96 kHz stereo", desc(48000, kFloat, 32, 1), 7680, 10'000'000, 96000, 2, "0"},
      {"an error of 50 microseconds still fits", desc(48000, kFloat, 32, 1), 3840, 10'050'000, 48000, 2, "0.05"},
      // The error in milliseconds is written out in full, never with an exponent.
      {"an error of 1 ns", desc(48000, kFloat, 32, 1), 3840, 10'000'001, 48000, 2, "0.000001"},
      {"an error of 99,999 ns, the largest that fits", desc(48000, kFloat, 32, 1), 3840, 10'099'999, 48000, 2,
       "0.099999"},
      {"the description is rewritten even when nothing changes", desc(48000, kFloat, 32, 2), 3840, 10'000'000, 48000, 2,
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    AudioStreamDescription d = c.d;
    d.frames_per_packet = 3;
    auto got = correct_stream_description(d, c.raw_bytes, 5'000'000'000 + c.delta_ns, 5'000'000'000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.rate);
    EXPECT_EQ(got->second, c.channels);
    EXPECT_EQ(d.sample_rate, c.rate);
    EXPECT_EQ(d.channels_per_frame, c.channels);
    EXPECT_EQ(d.bytes_per_frame, c.d.bits_per_channel / 8 * c.channels);
    EXPECT_EQ(d.bytes_per_packet, d.bytes_per_frame * 3);
    EXPECT_EQ(d.format_flags, c.d.format_flags);
    EXPECT_EQ(LogCapture::lines(),
              std::vector<std::string>{fmt::format(
                  "WARN tarvex_recorder::record::system: Correcting audio stream description: sample_rate {} -> {}, "
                  "channels {} -> {} (error: {}ms)",
                  c.d.sample_rate, c.rate, c.d.channels_per_frame, c.channels, c.error_ms)});
  }
}

TEST(CorrectStreamDescription, NothingFits) {
  LogCapture logs;
  struct Case {
    const char* name;
    AudioStreamDescription d;
    std::size_t raw_bytes;
    std::uint64_t later, earlier;
  };
  const Case cases[] = {
      {"100 microseconds off", desc(48000, kFloat, 32, 1), 3840, 10'100'000, 0},
      {"below 100 microseconds but more than 1 % of a short packet", desc(48000, kFloat, 32, 1), 64, 338'333, 0},
      {"no time between the packets", desc(48000, kFloat, 32, 1), 3840, 7'000, 7'000},
      {"the later packet is earlier", desc(48000, kFloat, 32, 1), 3840, 1'000, 10'001'000},
      {"no whole bytes per sample", desc(48000, kSigned, 4, 1), 3840, 10'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    AudioStreamDescription d = c.d;
    auto got = correct_stream_description(d, c.raw_bytes, c.later, c.earlier);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Failed to guess correct sample rate and channels");
    EXPECT_EQ(d, c.d);
    const std::uint64_t actual = c.later > c.earlier ? c.later - c.earlier : 0;
    EXPECT_EQ(LogCapture::lines(),
              std::vector<std::string>{fmt::format(
                  "{}Failed to guess correct sample rate and channels error_type=\"guess_sample_rate_channels_failed\" "
                  "actual_delta_ms={} raw_bytes={} bytes_per_sample={} current_channels={} current_sample_rate={}",
                  kE, f(static_cast<double>(actual) / 1e6), c.raw_bytes, c.d.bits_per_channel / 8,
                  c.d.channels_per_frame, f(c.d.sample_rate))});
  }
}

TEST(AudioStreamDescriptionText, DebugForm) {
  EXPECT_EQ(desc(48000, kFloat | kPacked, 32, 2).debug_string(),
            "AudioStreamDescription { sample_rate: 48000.0, format_id: 1819304813, format_flags: 9, "
            "bytes_per_packet: 8, frames_per_packet: 1, bytes_per_frame: 8, channels_per_frame: 2, bits_per_channel: 32 }");
}
