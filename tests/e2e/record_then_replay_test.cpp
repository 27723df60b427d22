// A folder the recorder wrote, replayed and uploaded by the same binary: what
// the replay reports and uploads, against what was recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/files.hpp"
#include "support/sound_files.hpp"
#include "tarvex_voice/fake_offline.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kChunk = 2048;

std::string scene_json(const std::string& speech_source) {
  return fmt::format(R"({{"version": 1, "audio": {{"devices": [
      {{"id": 73, "name": "Built-in Microphone", "transport": "bltn", "nominal_sample_rate": 48000,
        "input": {{"channels": 1, "buffer_frames": 480, "source": {{"kind": "tone", "frequency": 440, "amplitude": 0.3}}}}}},
      {{"id": 80, "name": "Built-in Output", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
        "nominal_sample_rate": 48000, "output": {{"channels": 2, "buffer_frames": 480}}}}],
      "default_input": 73, "default_output": 80,
      "system_output": {{"source": {}, "sample_rate": 48000, "buffer_frames": 480}}}}}})",
                     speech_source);
}

// The level of each `block` samples, in dB.
std::vector<double> block_levels(const std::vector<float>& samples, std::size_t block) {
  std::vector<double> out;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    out.push_back(10 * std::log10(sum / block + 1e-10));
  }
  return out;
}

// Pearson correlation of a[i] with b[i + shift] over their overlap; a
// negative shift pairs b[i] with a[i - shift].
double correlation(const std::vector<double>& a, const std::vector<double>& b, std::ptrdiff_t shift) {
  if (shift < 0) return correlation(b, a, -shift);
  const auto s = static_cast<std::size_t>(shift);
  const std::size_t n = std::min(a.size(), b.size() - s);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i + s];
    sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
  }
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return cov / std::sqrt(va * vb);
}

}  // namespace

// The syncer takes each source's first chunk for its rate and timestamp
// only, and keeps the converter's look-ahead of 128 samples back at the end:
// a replay of N recorded chunks gives N - 2, the recording's from its second.
TEST(RecordThenReplay, TheReplayUploadsTheRecordedChunksFromTheSecondToTheLastButOne) {
  testkit::TempDir dir;
  const std::string scene_path = dir.file("scene.json");
  std::ofstream(scene_path) << scene_json(testkit::speech_wav_source(dir.file("speech.wav"), 8));
  const std::string folder = dir.file("ckpt");
  const std::string ids = R"("session_id":"rec","user_id":"u","device_id":"d")";
  std::size_t recorded = 0;
  {
    RecorderOptions o;
    o.env = {{"TARVEX_RECORDER_SCENE", scene_path}};
    o.cwd = dir.path().string();
    RecorderProcess p(o);
    ASSERT_TRUE(p.send_json("{\"start\":{" + ids + R"(,"num_bands":8,"otel_carrier":{},"checkpoint":)" +
                            json(folder).dump() + "}}"));
    ASSERT_TRUE(p.wait_for([&] { return of_kind(session_events(p, "rec"), "sync_chunk").size() >= 24; }, 60s))
        << p.stderr_text();
    ASSERT_TRUE(p.send_json("{\"stop\":{" + ids + "}}"));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "rec"); }, 60s)) << p.stderr_text();
    recorded = of_kind(session_events(p, "rec"), "sync_chunk").size();
  }
  const auto flac = testkit::read_sound_file(folder + "/audio.flac");
  ASSERT_EQ(flac.frames, static_cast<std::int64_t>(kChunk * recorded)) << "the recording keeps every chunk";

  using namespace tarvex::fake_voice;
  FakeVoice fake;
  fake.script("SubmitOfflineMeeting", submit_answers(at_end_of_stream(), "job-1"));
  script_job_answers(fake, {job_response(3, std::nullopt, true)});
  RecorderOptions o;
  o.env = {{"TARVEX_VOICE_GRPC_URL", fake.url()}, {"TARVEX_VOICE_OFFLINE_POLL_INTERVAL_MS", "20"}};
  o.unset = {"TARVEX_VOICE_API_URL", "TARVEX_RECORDER_SCENE"};
  o.cwd = dir.path().string();
  RecorderProcess p(o);
  const json replay = {{"replay",
                        {{"session_id", "rep"},
                         {"user_id", "u"},
                         {"device_id", "d"},
                         {"checkpoint", folder},
                         {"num_bands", 8},
                         {"otel_carrier", json::object()},
                         {"meeting_config", {{"tarvex_voice_token", "tok"}}}}}};
  ASSERT_TRUE(p.send_json(replay.dump()));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "rep"); }, 60s)) << p.stderr_text();
  // The upload goes on after the replay is gone; the job's end comes after it.
  auto ended = [&] {
    for (const auto& u : of_kind(session_events(p, "rep"), "meeting_state_update"))
      if (u["status"] == "completed" || u["status"] == "error") return true;
    return false;
  };
  ASSERT_TRUE(p.wait_for(ended, 30s)) << p.stderr_text();
  ASSERT_EQ(fake.calls("SubmitOfflineMeeting").size(), 1u);
  EXPECT_NE(p.stderr_text().find(fmt::format("Loaded {} stereo chunks for replay", recorded)), std::string::npos);

  const std::size_t replayed = of_kind(session_events(p, "rep"), "sync_chunk").size();
  EXPECT_EQ(replayed, recorded - 2);
  std::vector<float> uploaded;  // the system track
  std::uint64_t next_id = 0;
  for (const auto& r : meeting_requests(fake.calls("SubmitOfflineMeeting")[0])) {
    if (!r.has_audio_chunk()) continue;
    EXPECT_EQ(r.audio_chunk().sequence_id(), next_id++);
    const std::string& pcm = r.audio_chunk().sys_audio();
    ASSERT_EQ(pcm.size(), 2 * kChunk);
    for (std::size_t i = 0; i < kChunk; ++i)
      uploaded.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                   (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8)) /
                         32768.0f);
  }
  EXPECT_EQ(next_id, replayed);
  // The uploaded speech follows the recorded speech from its second chunk
  // on (the models change the samples, not their levels' course, and hold
  // back a few hundred samples of their own). Levels of 256 samples place
  // it: those of whole chunks change too slowly in speech to tell one chunk's
  // shift from none in every recording.
  constexpr std::size_t kBlock = 256;
  const auto up = block_levels(uploaded, kBlock);
  const auto rec = block_levels(flac.channel(1), kBlock);
  constexpr std::ptrdiff_t kPerChunk = kChunk / kBlock;
  std::ptrdiff_t best = -kPerChunk;
  std::string all;
  for (std::ptrdiff_t k = -kPerChunk; k <= 2 * kPerChunk; ++k) {
    all += fmt::format(" {}:{:.2f}", k, correlation(up, rec, k));
    if (correlation(up, rec, k) > correlation(up, rec, best)) best = k;
  }
  // From the first chunk the best shift would lie a whole chunk earlier.
  EXPECT_GT(best, kPerChunk / 2) << "shift in blocks of 256: correlation" << all;
  EXPECT_LE(best, kPerChunk) << "shift in blocks of 256: correlation" << all;
  EXPECT_GT(correlation(up, rec, best), 0.85) << all;
}
