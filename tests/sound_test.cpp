#include "sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/scene.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using namespace std::chrono_literals;
using audio_io::SampleFormat;

namespace {

template <class T>
T read_as(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  T v;
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}

// The sample written for r, read back as a signed or unsigned 64-bit integer
// (floats as their value).
long double written(SampleFormat f, float r) {
  std::uint8_t b[8] = {};
  audio_io::write_sample(f, r, b);
  auto get = [&](auto t) {
    decltype(t) v;
    std::memcpy(&v, b, sizeof v);
    return static_cast<long double>(v);
  };
  switch (f) {
    case SampleFormat::F32: return get(float{});
    case SampleFormat::F64: return get(double{});
    case SampleFormat::I8: return get(std::int8_t{});
    case SampleFormat::I16: return get(std::int16_t{});
    case SampleFormat::I24:
    case SampleFormat::I32: return get(std::int32_t{});
    case SampleFormat::I64: return get(std::int64_t{});
    case SampleFormat::U8: return get(std::uint8_t{});
    case SampleFormat::U16: return get(std::uint16_t{});
    case SampleFormat::U32: return get(std::uint32_t{});
    case SampleFormat::U64: return get(std::uint64_t{});
  }
  return 0;
}

std::string output_scene(const char* format, std::uint16_t channels, const std::string& extra = "") {
  return fmt::format(R"({{"version": 1, "audio": {{"devices": [
      {{"id": 6, "name": "Speakers", "nominal_sample_rate": 48000,
        "output": {{"channels": {}, "sample_format": "{}", "buffer_frames": 480}} {}}}],
      "default_output": 6}}}})",
                     channels, format, extra);
}

}  // namespace

TEST(WhiteNoise, AmplitudeAndDraws) {
  EXPECT_EQ(WHITE_NOISE_AMPLITUDE, std::ldexp(32769.0f, -31));
  EXPECT_EQ(WHITE_NOISE_AMPLITUDE, static_cast<float>(0.5 / 32767));
  EXPECT_EQ(white_noise_value(0), -WHITE_NOISE_AMPLITUDE);
  EXPECT_EQ(white_noise_value(0x80000000u), 0.0f);
  EXPECT_LT(white_noise_value(0xFFFFFFFFu), WHITE_NOISE_AMPLITUDE);
  EXPECT_GT(white_noise_value(0xFFFFFFFFu), 0.99f * WHITE_NOISE_AMPLITUDE);
  // Only the top 23 bits count.
  EXPECT_EQ(white_noise_value(0x12345600u), white_noise_value(0x123457FFu));
}

TEST(WhiteNoise, ConversionTable) {
  const float lo = -WHITE_NOISE_AMPLITUDE, hi = white_noise_value(0xFFFFFFFFu);
  struct Row {
    SampleFormat f;
    long double at_lo, at_hi, silence, at_one;
  };
  const long double two31 = 2147483648.0L, two63 = 9223372036854775808.0L;
  const Row rows[] = {
      {SampleFormat::F32, lo, hi, 0, 1},
      {SampleFormat::F64, lo, hi, 0, 1},
      {SampleFormat::I8, 0, 0, 0, 127},
      {SampleFormat::I16, 0, 0, 0, 32767},
      {SampleFormat::I24, -128, 128, 0, 8388607},
      {SampleFormat::I32, -32769, 32768, 0, two31 - 1},
      {SampleFormat::I64, -32769.0L * 4294967296.0L, std::trunc(static_cast<long double>(hi) * two63), 0, two63 - 1},
      {SampleFormat::U8, 128, 128, 128, 255},
      {SampleFormat::U16, 32768, 32768, 32768, 65535},
      {SampleFormat::U32, two31 - 32769, two31 + 32768, two31, 2 * two31 - 1},
      {SampleFormat::U64, two63 - 32769.0L * 4294967296.0L, two63 + std::trunc(static_cast<long double>(hi) * two63), two63,
       2 * two63 - 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(audio_io::sample_format_name(r.f));
    EXPECT_EQ(written(r.f, lo), r.at_lo);
    EXPECT_EQ(written(r.f, hi), r.at_hi);
    EXPECT_EQ(written(r.f, 0.0f), r.silence);
    EXPECT_EQ(written(r.f, 1.0f), r.at_one);  // saturation
  }
}

TEST(WhiteNoise, CallbackFillsFramesThenSilence) {
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    SampleFormat f;
    std::uint16_t channels;
  };
  for (const Case c : {Case{SampleFormat::F32, 2}, Case{SampleFormat::I16, 2}, Case{SampleFormat::U16, 1},
                       Case{SampleFormat::F64, 3}}) {
    SCOPED_TRACE(audio_io::sample_format_name(c.f));
    WhiteNoiseState st{c.f, c.channels, 48000, 100, start};
    const std::size_t len = 512 * c.channels + 1;  // a last partial frame
    std::vector<std::uint8_t> buf(len * audio_io::sample_size(c.f), 0xAB);
    audio_io::Data d{buf.data(), len, c.f};
    // During the noise, and with a clock that reads earlier than the start.
    for (auto now : {start + 99ms, start - 5ms}) {
      white_noise_data_callback(st, d, now);
      for (std::size_t frame = 0; frame * c.channels < len; ++frame) {
        double first = audio_io::read_sample(c.f, buf.data() + frame * c.channels * audio_io::sample_size(c.f));
        for (std::size_t ch = 0; ch < c.channels && frame * c.channels + ch < len; ++ch) {
          double v = audio_io::read_sample(c.f, buf.data() + (frame * c.channels + ch) * audio_io::sample_size(c.f));
          ASSERT_EQ(v, first);
          if (c.f == SampleFormat::F32 || c.f == SampleFormat::F64) {
            ASSERT_GE(v, -WHITE_NOISE_AMPLITUDE);
            ASSERT_LT(v, WHITE_NOISE_AMPLITUDE);
          } else {
            ASSERT_EQ(v, 0.0);  // 16-bit formats always receive silence
          }
        }
      }
    }
    if (c.f == SampleFormat::U16) {
      EXPECT_EQ(read_as<std::uint16_t>(buf, 7), 32768);
    }
    // From the duration on: silence.
    white_noise_data_callback(st, d, start + 100ms);
    for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(audio_io::read_sample(c.f, buf.data() + i * audio_io::sample_size(c.f)), 0.0);
  }
  // Floats really carry noise: not every value the same.
  WhiteNoiseState st{SampleFormat::F32, 1, 48000, 100, start};
  std::vector<float> f(256);
  audio_io::Data d{f.data(), f.size(), SampleFormat::F32};
  white_noise_data_callback(st, d, start);
  EXPECT_NE(*std::min_element(f.begin(), f.end()), *std::max_element(f.begin(), f.end()));
}

TEST(WhiteNoise, ZeroDurationIsSilentFromTheFirstBuffer) {
  WhiteNoiseState st{SampleFormat::F32, 2, 48000, 0, std::chrono::steady_clock::now()};
  std::vector<float> f(64, 1.0f);
  audio_io::Data d{f.data(), f.size(), SampleFormat::F32};
  white_noise_data_callback(st, d, st.start);
  for (float v : f) ASSERT_EQ(v, 0.0f);
}

TEST(WhiteNoise, PlaysOnSimulatedOutputDevices) {
  struct Case {
    const char* format;
    std::uint16_t channels;
  };
  for (const Case c : {Case{"f32", 2}, Case{"i16", 2}, Case{"u16", 1}}) {
    SCOPED_TRACE(c.format);
    test_support::LogCapture logs;
    platform::use_scene_for_testing(output_scene(c.format, c.channels));
    auto stream = play_white_noise(150);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_TRUE(logs.contains("INFO tarvex_recorder::sound: Output device : Speakers"));
    EXPECT_TRUE(logs.contains(fmt::format("INFO tarvex_recorder::sound: Default output config : SupportedStreamConfig "
                                          "{{ channels: {}, sample_rate: 48000, buffer_size: Range {{ min: 14, max: 4096 }}, "
                                          "sample_format: {} }}",
                                          c.channels, audio_io::debug_string(*audio_io::parse_sample_format(c.format)))));
    // Playing again is harmless.
    EXPECT_TRUE((*stream)->play());
    std::this_thread::sleep_for(500ms);
    stream->reset();

    auto played = audio_io::simulated_played_audio();
    ASSERT_EQ(played.size(), 1u);
    const auto& p = played[0];
    EXPECT_EQ(p.device, 6u);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.sample_rate, 48000u);
    ASSERT_GT(p.buffers, 20u);
    std::size_t frames = p.bytes.size() / (c.channels * audio_io::sample_size(p.format));
    std::size_t last_noise = 0;
    for (std::size_t fr = 0; fr < frames; ++fr)
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        std::size_t i = fr * c.channels + ch;
        if (p.format == SampleFormat::F32) {
          float v = read_as<float>(p.bytes, i);
          ASSERT_EQ(v, read_as<float>(p.bytes, fr * c.channels));
          ASSERT_GE(v, -WHITE_NOISE_AMPLITUDE);
          ASSERT_LT(v, WHITE_NOISE_AMPLITUDE);
          if (v != 0.0f) last_noise = fr;
        } else if (p.format == SampleFormat::I16) {
          ASSERT_EQ(read_as<std::int16_t>(p.bytes, i), 0);
        } else {
          ASSERT_EQ(read_as<std::uint16_t>(p.bytes, i), 32768);
        }
      }
    if (p.format == SampleFormat::F32) {
      // Noise for about 150 ms (7200 frames), silence in the end. The noise
      // ends by the wall clock while the device takes frames at its own pace,
      // so a loaded machine plays fewer of them: only some is required.
      EXPECT_GT(last_noise, 0u);
      EXPECT_LT(last_noise, 14400u);
      EXPECT_LT(last_noise + 4800, frames);
    }
    auto j = platform::journal_snapshot();
    ASSERT_EQ(j.streams.size(), 3u);
    EXPECT_EQ(j.streams[0].event, platform::StreamRecord::Event::Built);
    EXPECT_EQ(j.streams[1].event, platform::StreamRecord::Event::Started);
    EXPECT_EQ(j.streams[2].event, platform::StreamRecord::Event::Dropped);
    EXPECT_FALSE(j.streams[0].input);
  }
}

TEST(WhiteNoise, Failures) {
  struct Case {
    const char* name;
    std::string scene;
    const char* error;
  };
  const Case cases[] = {
      {"no output device", R"({"version": 1, "audio": {"devices": [{"id": 5, "input": {}}], "default_input": 5}})",
       "Default output device is not available"},
      {"name unreadable", output_scene("f32", 2, R"(, "faults": [{"kind": "name_error", "message": "gone"}])"), "gone"},
      {"configuration unreadable", output_scene("f32", 2, R"(, "faults": [{"kind": "configs_error", "message": "no config"}])"),
       "no config"},
      {"stream cannot be built", output_scene("f32", 2, R"(, "faults": [{"kind": "build_error", "message": "busy"}])"), "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::use_scene_for_testing(c.scene);
    auto s = play_white_noise(5000);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    for (const auto& r : platform::journal_snapshot().streams) EXPECT_NE(r.event, platform::StreamRecord::Event::Started);
  }
}

TEST(WhiteNoise, StreamErrorsAreLoggedAndPlaybackGoesOn) {
  test_support::LogCapture logs;
  platform::use_scene_for_testing(output_scene("f32", 2, R"(, "faults": [{"kind": "stream_error", "after_buffers": 2, "message": "underrun"}])"));
  auto s = play_white_noise(100);
  ASSERT_TRUE(s);
  for (int i = 0; i < 500 && !logs.contains("Error building white noise stream"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("ERROR tarvex_recorder::sound: Error building white noise stream error=underrun "
                            "error_type=\"white_noise_stream_error\""));
  auto before = audio_io::simulated_played_audio().at(0).buffers;
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(audio_io::simulated_played_audio().at(0).buffers, before);
}
