// WAV files a dictation reads through the binary that are not what they
// should be: non-finite samples, and a data chunk longer than the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/files.hpp"
#include "support/speech.hpp"
#include "support/wav.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using nlohmann::json;

namespace {

std::string start_json(const std::string& id, const std::string& wav, const std::string& output) {
  json s = {{"session_id", id},
            {"user_id", "u"},
            {"device_id", "d"},
            {"num_bands", 4},
            {"otel_carrier", json::object()},
            {"audio_output", output},
            {"dictation_config", {{"audio_input_wav", wav}}}};
  return json{{"start", s}}.dump();
}

// A recorder in `cwd` whose speech service address nobody serves: the worker
// gives up at once, and the session's frames still reach `audio_output`.
RecorderOptions no_service(const TempDir& cwd) {
  RecorderOptions o;
  o.cwd = cwd.path().string();
  o.env = {{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"},
           {"TARVEX_VOICE_TOKEN", "t"},
           {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "0"}};
  o.unset = {"TARVEX_VOICE_API_URL", "TARVEX_RECORDER_SCENE"};
  return o;
}

std::vector<std::string> records_with(RecorderProcess& p, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : p.settled_stderr_lines())
    if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find("  ") + 2));
  return out;
}

// Speech in noise at 16 kHz: noise suppression runs, so its state carries
// from frame to frame.
std::vector<float> noisy_speech() {
  std::vector<float> v = espeak_speech("we will start with a short review of last quarter", "en", 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (auto& s : v) s += noise(rng);
  return v;
}

}  // namespace

TEST(DictationInput, NonFiniteSamplesDictateAsZerosWouldWithOneWarn) {
  TempDir dir;
  std::vector<float> zeros = noisy_speech();
  std::vector<float> poisoned = zeros;
  const float kinds[] = {NAN, INFINITY, -INFINITY};
  for (std::size_t k = 0; k < 10; ++k) {
    const std::size_t at = 8000 + 37 * k;
    zeros[at] = 0.0f;
    poisoned[at] = kinds[k % 3];
  }
  write_float_wav_bits(dir.file("zeros.wav"), zeros, 16000);
  write_float_wav_bits(dir.file("poisoned.wav"), poisoned, 16000);
  RecorderProcess p(no_service(dir));
  for (const std::string id : {"zeros", "poisoned"}) {
    ASSERT_TRUE(p.send_json(start_json(id, dir.file(id + ".wav"), dir.file(id + "-out.wav"))));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 60s)) << id << "\n" << p.stderr_text();
    EXPECT_THAT(state_history(session_events(p, id), id), ElementsAre("recording", "idle", "gone"));
  }

  const WavContent want = read_s16_wav(dir.file("zeros-out.wav"));
  const WavContent got = read_s16_wav(dir.file("poisoned-out.wav"));
  ASSERT_TRUE(want.sizes_match && got.sizes_match);
  ASSERT_GT(want.samples.size(), 40u * 1024);
  ASSERT_EQ(got.samples.size(), want.samples.size());
  for (std::size_t frame = 0; frame < want.samples.size() / 1024; ++frame)
    ASSERT_TRUE(std::equal(got.samples.begin() + frame * 1024, got.samples.begin() + (frame + 1) * 1024,
                           want.samples.begin() + frame * 1024))
        << "frame " << frame;
  EXPECT_THAT(records_with(p, "non-finite"),
              ElementsAre("WARN dictation_session_run{session_id=\"poisoned\" user_id=\"u\" device_id=\"d\"}: "
                          "tarvex_recorder::record::wav_input: Replaced 10 non-finite samples (NaN or infinity) by 0 "
                          "source=\"" +
                          dir.file("poisoned.wav") + "\""));
}

TEST(DictationInput, ADataChunkLongerThanTheFileIsDictatedAsFarAsItGoesWithAWarn) {
  TempDir dir;
  std::vector<float> tone(16 * 1024);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / 16000));
  write_float_wav_bits(dir.file("whole.wav"), tone, 16000);
  // Half of the samples are gone; the header still counts them all.
  auto bytes = read_bytes(dir.file("whole.wav"));
  bytes.resize(44 + tone.size() * 2);
  write_bytes(dir.file("cut.wav"), bytes);
  // Written to a pipe: the data size says "to the end of the file", no WARN.
  bytes = read_bytes(dir.file("whole.wav"));
  std::fill_n(bytes.begin() + 40, 4, std::uint8_t{0xff});
  write_bytes(dir.file("streamed.wav"), bytes);
  RecorderProcess p(no_service(dir));
  for (const std::string id : {"whole", "cut", "streamed"}) {
    ASSERT_TRUE(p.send_json(start_json(id, dir.file(id + ".wav"), dir.file(id + "-out.wav"))));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 60s)) << id << "\n" << p.stderr_text();
    EXPECT_THAT(state_history(session_events(p, id), id), ElementsAre("recording", "idle", "gone"));
  }
  EXPECT_THAT(records_with(p, "Truncated wav file"),
              ElementsAre(fmt::format("WARN dictation_session_run{{session_id=\"cut\" user_id=\"u\" device_id=\"d\"}}: "
                                      "tarvex_recorder::record::wav_input: Truncated wav file: its data chunk claims {} "
                                      "bytes, the file holds {} path=\"{}\"",
                                      tone.size() * 4, tone.size() * 2, dir.file("cut.wav"))));
  // What is there is dictated: 8192 samples less the resampler's 128.
  EXPECT_EQ(of_kind(session_events(p, "cut"), "mic_chunk").size(), 7u);
  EXPECT_EQ(read_s16_wav(dir.file("cut-out.wav")).samples.size(), 7u * 1024);
  EXPECT_EQ(of_kind(session_events(p, "whole"), "mic_chunk").size(), 15u);
  EXPECT_EQ(of_kind(session_events(p, "streamed"), "mic_chunk").size(), 15u);
}
