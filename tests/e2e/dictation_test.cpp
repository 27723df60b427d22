// Dictation sessions through the running binary: WAV files of every kind the
// session reads or refuses, the first channel only, and the scene's
// microphone with Pause, Resume, Stop, read errors, no device, a stall and
// the permission and address gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/harness.hpp"
#include "e2e/session_events.hpp"
#include "support/files.hpp"
#include "support/speech.hpp"
#include "support/wav.hpp"
#include "sync/syncer_support.hpp"
#include "tarvex_voice/fake_dictation.hpp"
#include "tarvex_voice/fake_voice.hpp"

using namespace tarvex;
using namespace tarvex::test;
using namespace tarvex::testkit;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using nlohmann::json;

namespace {

constexpr std::uint64_t kFrameNs = 64'000'000;

std::string start_json(const std::string& id, std::optional<std::string> wav, std::optional<std::string> output = {}) {
  json config = json::object();
  if (wav) config["audio_input_wav"] = *wav;
  json s = {{"session_id", id},   {"user_id", "u"},         {"device_id", "d"},
            {"num_bands", 4},     {"otel_carrier", json::object()}, {"dictation_config", config}};
  if (output) s["audio_output"] = *output;
  return json{{"start", s}}.dump();
}

std::string routed(const std::string& tag, const std::string& id) {
  return json{{tag, {{"session_id", id}, {"user_id", "u"}, {"device_id", "d"}}}}.dump();
}

// A recorder in `cwd` with a speech service address nobody serves (the
// dictation worker tries it once and reports the failure) and, when given,
// runs on `scene` (JSON text).
RecorderOptions dictation_options(const TempDir& cwd, std::optional<std::string> scene = {}) {
  RecorderOptions o;
  o.cwd = cwd.path().string();
  o.env = {{"TARVEX_VOICE_GRPC_URL", "http://127.0.0.1:1"},
           {"TARVEX_VOICE_TOKEN", "t"},
           {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "0"}};
  o.unset = {"TARVEX_VOICE_API_URL", "TARVEX_RECORDER_SCENE"};
  if (scene) {
    const std::string path = cwd.file("scene.json");
    std::ofstream(path) << *scene;
    o.env["TARVEX_RECORDER_SCENE"] = path;
  }
  return o;
}

// A scene whose default microphone (48 kHz mono, 512-frame buffers) hears a
// tone; `device_extra` adds keys to the device, `top_extra` to the scene;
// `default_input` "null" leaves the machine without one.
std::string mic_scene(const std::string& device_extra = "", const std::string& top_extra = "",
                      const std::string& default_input = "5") {
  return R"({"version": 1, "audio": {"devices": [
      {"id": 5, "name": "Test Mic", "nominal_sample_rate": 48000,
       "input": {"channels": 1, "buffer_frames": 512, "source": {"kind": "tone", "frequency": 440, "amplitude": 0.3}})" +
         device_extra + R"(},
      {"id": 6, "name": "Speakers", "output": {}}],
      "default_input": )" +
         default_input + R"(, "default_output": 6})" +
         top_extra + "}";
}

// The records of `message` for session `id`, once the first has come: log
// records reach stderr through the recorder's log queue, so an event on
// stdout can come before the record written just before it.
std::size_t count_records(RecorderProcess& p, const std::string& message, const std::string& id) {
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& l : p.stderr_lines())
      if (log_message(l).starts_with(message) && l.find("session_id=\"" + id + "\"") != std::string::npos) ++n;
    return n;
  };
  (void)p.wait_for([&] { return count() > 0; }, std::chrono::seconds(5));
  return count();
}

// sequence_id 0, 1, ... and duration (sequence_id + 1) x 64 ms.
void expect_numbered(const std::vector<json>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["sequence_id"], i);
    EXPECT_EQ(chunks[i]["duration"], (i + 1) * kFrameNs);
  }
}

std::vector<float> to_float(const std::vector<std::int16_t>& s) {
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i] / 32768.0f;
  return out;
}

// Pearson correlation of a[i + lag] with b[i] over their overlap.
double correlation_at(const std::vector<float>& a, const std::vector<float>& b, int lag) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  std::size_t n = 0;
  for (int i = std::max(0, -lag); i < static_cast<int>(b.size()) && i + lag < static_cast<int>(a.size()); ++i, ++n) {
    const double x = a[static_cast<std::size_t>(i + lag)], y = b[static_cast<std::size_t>(i)];
    sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
  }
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return cov / std::sqrt(va * vb);
}

}  // namespace

TEST(Dictation, WavFilesRunToIdleOrAreRefusedWithTheirReason) {
  TempDir dir;
  const auto path = [&](const std::string& name) { return dir.file(name + ".wav"); };
  auto tone = [](std::size_t n, int rate) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / rate));
    return v;
  };
  write_wav(path("i16-stereo-44k"), interleave(tone(44100, 44100), tone(44100, 44100)), 2, 44100, SF_FORMAT_PCM_16);
  write_wav(path("i32-48k"), tone(48000, 48000), 1, 48000, SF_FORMAT_PCM_32);
  write_wav(path("f32-16k"), tone(16384, 16000), 1, 16000, SF_FORMAT_FLOAT);
  write_wav(path("empty"), {}, 1, 16000, SF_FORMAT_PCM_16);
  write_wav(path("i8"), tone(4000, 8000), 1, 8000, SF_FORMAT_PCM_U8);
  write_wav(path("i24"), tone(4000, 8000), 1, 8000, SF_FORMAT_PCM_24);
  write_wav(path("f64"), tone(4000, 8000), 1, 8000, SF_FORMAT_DOUBLE);
  write_wav(path("50hz"), tone(400, 50), 1, 50, SF_FORMAT_PCM_16);
  write_wav(path("channels-0"), tone(4000, 8000), 1, 8000, SF_FORMAT_PCM_16);
  patch_wav_header(path("channels-0"), 22, 0, 2);
  write_wav(path("rate-0"), tone(4000, 8000), 1, 8000, SF_FORMAT_PCM_16);
  patch_wav_header(path("rate-0"), 24, 0, 4);

  struct Case {
    std::string name;
    std::optional<std::string> error;  // none: the session ends "idle"
  };
  const std::vector<Case> cases = {
      {"i16-stereo-44k", std::nullopt},
      {"i32-48k", std::nullopt},
      {"f32-16k", std::nullopt},
      {"empty", std::nullopt},
      {"i8", "Unsupported wav format: Int 8 bits"},
      {"i24", "Unsupported wav format: Int 24 bits"},
      {"f64", "Unsupported wav format: Float 64 bits"},
      {"channels-0", "Invalid wav: channels == 0"},
      {"50hz", "Failed to create resampler: Resampling ratio 320 is outside 0.00390625 to 256"},
      {"rate-0", "Invalid wav: sample rate == 0"},
      {"missing", "Failed to open wav file " + path("missing") + ": No such file or directory (os error 2)"},
  };
  RecorderProcess p(dictation_options(dir));
  for (const auto& c : cases) {
    ASSERT_TRUE(p.send_json(start_json(c.name, path(c.name))));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, c.name); }, 60s)) << c.name << "\n" << p.stderr_text();
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = session_events(p, c.name);
    const auto chunks = of_kind(events, "mic_chunk");
    if (c.error) {
      EXPECT_THAT(state_history(events, c.name), ElementsAre("recording", error_state("internal", *c.error), "gone"));
      EXPECT_TRUE(chunks.empty());
      continue;
    }
    EXPECT_THAT(state_history(events, c.name), ElementsAre("recording", "idle", "gone"));
    expect_numbered(chunks);
    if (c.name == "empty") {
      EXPECT_TRUE(chunks.empty());
    }
    if (c.name == "i16-stereo-44k") {
      EXPECT_FALSE(chunks.empty());
      // 4096 samples of 22 675 ns between chunks of the feed.
      for (const auto& ch : chunks) EXPECT_EQ(ch["elapsed"].get<std::uint64_t>() % 92'876'800, 0u) << ch;
    }
    if (c.name == "f32-16k") {
      // 16 384 samples less the resampler's look-ahead of 128: 15 frames,
      // cut from four feed chunks of 4096.
      ASSERT_EQ(chunks.size(), 15u);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::uint64_t feed = i < 3 ? 0 : i < 7 ? 1 : i < 11 ? 2 : 3;
        EXPECT_EQ(chunks[i]["elapsed"], feed * 256'000'000) << i;
        EXPECT_EQ(chunks[i]["timestamp"].get<std::uint64_t>() - chunks[i]["elapsed"].get<std::uint64_t>(),
                  chunks[0]["timestamp"].get<std::uint64_t>())
            << i;
      }
    }
  }
}

TEST(Dictation, OnlyTheFirstChannelIsDictatedAndDigitalSilenceSwitchesNoiseSuppressionOnOnce) {
  TempDir dir;
  const std::vector<float> speech = espeak_speech("we will start with a short review of last quarter", "en", 16000);
  const std::vector<float> silence(speech.size(), 0.0f);
  write_wav(dir.file("left.wav"), interleave(speech, silence), 2, 16000, SF_FORMAT_FLOAT);
  write_wav(dir.file("right.wav"), interleave(silence, speech), 2, 16000, SF_FORMAT_FLOAT);
  RecorderProcess p(dictation_options(dir));
  for (const std::string id : {"left", "right"}) {
    ASSERT_TRUE(p.send_json(start_json(id, dir.file(id + ".wav"), dir.file(id + "-out.wav"))));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, id); }, 60s)) << id << "\n" << p.stderr_text();
  }

  const WavContent left = read_s16_wav(dir.file("left-out.wav"));
  ASSERT_TRUE(left.sizes_match);
  ASSERT_GT(left.samples.size(), speech.size() / 2);
  const std::vector<float> out = to_float(left.samples);
  const int lag = tarvex::testing::best_lag(out, speech, 2048);
  EXPECT_GT(correlation_at(out, speech, lag), 0.9) << "lag " << lag;

  const WavContent right = read_s16_wav(dir.file("right-out.wav"));
  ASSERT_TRUE(right.sizes_match);
  EXPECT_EQ(right.samples.size(), left.samples.size());
  EXPECT_EQ(std::count(right.samples.begin(), right.samples.end(), 0), static_cast<std::ptrdiff_t>(right.samples.size()));

  // Digital silence: the first frame's estimate (0 dB) is below 20 dB, and
  // nothing ever moves it; the change is only published with "idle".
  EXPECT_EQ(count_records(p, "Noise suppression state changed", "right"), 1u);
  bool idle_seen = false;
  for (const auto& e : session_events(p, "right")) {
    if (e.kind != "state" || !e.event["state"]["sessions"].contains("right")) continue;
    const json& s = e.event["state"]["sessions"]["right"];
    if (s["recorder_state"] == "idle") idle_seen = true;
    EXPECT_EQ(s["noise_suppression"], idle_seen) << s;
  }
  EXPECT_TRUE(idle_seen);
}

TEST(Dictation, MicrophonePauseDropsFramesAndStopKeepsWhatWasCaptured) {
  TempDir dir;
  RecorderProcess p(dictation_options(dir, mic_scene()));
  const std::string out = dir.file("mic.wav");
  ASSERT_TRUE(p.send_json(start_json("m", std::nullopt, out)));
  auto chunk_count = [&] { return of_kind(session_events(p, "m"), "mic_chunk").size(); };
  auto history = [&] { return state_history(session_events(p, "m"), "m"); };
  ASSERT_TRUE(p.wait_for([&] { return chunk_count() >= 5; }, 30s)) << p.stderr_text();
  ASSERT_TRUE(p.send_json(routed("pause", "m")));
  ASSERT_TRUE(p.wait_for([&] { return history().back() == "paused"; }, 30s));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(p.send_json(routed("resume", "m")));
  ASSERT_TRUE(p.wait_for([&] { return history().size() >= 3; }, 30s));
  const std::size_t before_resume = chunk_count();
  ASSERT_TRUE(p.wait_for([&] { return chunk_count() >= before_resume + 5; }, 30s));
  ASSERT_TRUE(p.send_json(routed("stop", "m")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "m"); }, 30s)) << p.stderr_text();

  EXPECT_THAT(history(), ElementsAre("recording", "paused", "recording", "idle", "gone"));
  // Between "paused" and the next "recording" no frame reaches the host; the
  // numbers and durations go on without a gap, while elapsed shows the pause.
  const auto events = session_events(p, "m");
  std::string phase = "before";
  std::optional<std::uint64_t> last_before, first_after;
  for (const auto& e : events) {
    if (e.kind == "state" && e.event["state"]["sessions"].contains("m")) {
      const json& rs = e.event["state"]["sessions"]["m"]["recorder_state"];
      if (rs == "paused") phase = "paused";
      if (rs == "recording" && phase == "paused") phase = "after";
    }
    if (e.kind != "mic_chunk") continue;
    EXPECT_NE(phase, "paused") << e.event;
    const std::uint64_t elapsed = e.event["mic_chunk"]["elapsed"];
    if (phase == "before") last_before = elapsed;
    if (phase == "after" && !first_after) first_after = elapsed;
  }
  ASSERT_TRUE(last_before && first_after);
  EXPECT_GT(*first_after - *last_before, 300'000'000u);
  const auto chunks = of_kind(events, "mic_chunk");
  expect_numbered(chunks);
  EXPECT_EQ(count_records(p, "Paused dictation session", "m"), 1u);
  EXPECT_EQ(count_records(p, "Resumed dictation session", "m"), 1u);
  EXPECT_EQ(count_records(p, "Stopping dictation session", "m"), 1u);

  // Every frame the host saw is in the finished file, and nothing else.
  const WavContent file = read_s16_wav(out);
  EXPECT_TRUE(file.sizes_match);
  EXPECT_EQ(file.samples.size(), chunks.size() * 1024);
}

TEST(Dictation, AMicrophoneReadErrorBuildsANewRecorderAndNumberingGoesOn) {
  TempDir dir;
  // Every stream's clock steps back a second after 100 buffers (about 1 s).
  RecorderProcess p(dictation_options(
      dir, mic_scene(R"(, "faults": [{"kind": "timestamp_jump", "after_buffers": 100, "jump_ns": -1000000000}])")));
  ASSERT_TRUE(p.send_json(start_json("j", std::nullopt)));
  auto initialized = [&] {
    std::size_t n = 0;
    for (const auto& l : p.stderr_lines()) n += log_message(l).starts_with("Successfully initialized MicrophoneRecorder");
    return n;
  };
  ASSERT_TRUE(p.wait_for([&] { return initialized() >= 2; }, 30s)) << p.stderr_text();
  // A frame from the new recorder, then Stop well before its own jump.
  const std::size_t seen = of_kind(session_events(p, "j"), "mic_chunk").size();
  ASSERT_TRUE(p.wait_for([&] { return of_kind(session_events(p, "j"), "mic_chunk").size() > seen; }, 30s));
  ASSERT_TRUE(p.send_json(routed("stop", "j")));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "j"); }, 30s)) << p.stderr_text();

  EXPECT_GE(count_records(p, "Error receiving audio chunk", "j"), 1u);
  EXPECT_THAT(state_history(session_events(p, "j"), "j"), ElementsAre("recording", "idle", "gone"));
  const auto chunks = of_kind(session_events(p, "j"), "mic_chunk");
  EXPECT_GT(chunks.size(), seen);
  expect_numbered(chunks);
}

TEST(Dictation, MicrophoneFailuresEndTheSessionWithTheirReason) {
  struct Case {
    std::string name;
    std::string scene;
    std::vector<json> states;
  };
  const std::string retries = "Failed to initialize MicrophoneRecorder after all retry attempts";
  const std::vector<Case> cases = {
      {"no-device", mic_scene("", "", "null"),
       {"recording", error_state("internal", "Failed to create microphone recorder: " + retries),
        error_state("internal", retries), "gone"}},
      {"stall", mic_scene(R"(, "faults": [{"kind": "stall", "after_buffers": 0}])"),
       {"recording", error_state("internal", "Microphone audio timeout"), "gone"}},
      {"denied", mic_scene("", R"(, "permissions": {"microphone": "denied"})"),
       {"recording", error_state("internal", "Microphone permission is required to start dictation"), "gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecorderProcess p(dictation_options(dir, c.scene));
    ASSERT_TRUE(p.send_json(start_json(c.name, std::nullopt)));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, c.name); }, 60s)) << p.stderr_text();
    EXPECT_EQ(state_history(session_events(p, c.name), c.name), c.states);
    EXPECT_TRUE(of_kind(session_events(p, c.name), "mic_chunk").empty());
    if (c.name == "no-device") {
      // The session's last record; the ones before it are there once it is.
      ASSERT_TRUE(p.wait_stderr("ERROR dictation_session_run", 5s));
      std::vector<std::string> attempts;
      for (const auto& l : p.stderr_lines())
        if (l.find("WARN") != std::string::npos && log_message(l).starts_with("Failed to initialize MicrophoneRecorder "))
          attempts.push_back(l);
      ASSERT_EQ(attempts.size(), 10u);
      for (int i = 0; i < 10; ++i)
        EXPECT_THAT(attempts[i], ::testing::HasSubstr(" attempt=" + std::to_string(i) + " max_retries=10"));
      EXPECT_THAT(p.stderr_text(), ::testing::HasSubstr("ERROR dictation_session_run"));
      EXPECT_EQ(count_records(p, "Failed to create microphone recorder", c.name), 1u);
    }
    if (c.name == "denied") {
      // A WAV session needs no microphone access.
      write_wav(dir.file("in.wav"), std::vector<float>(8000, 0.1f), 1, 16000, SF_FORMAT_PCM_16);
      ASSERT_TRUE(p.send_json(start_json("wav", dir.file("in.wav"))));
      ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "wav"); }, 60s)) << p.stderr_text();
      EXPECT_THAT(state_history(session_events(p, "wav"), "wav"), ElementsAre("recording", "idle", "gone"));
    }
  }
}

TEST(Dictation, WithoutAServiceAddressTheSessionFailsBeforeItsWorker) {
  TempDir dir;
  RecorderOptions o = dictation_options(dir);
  o.env.erase("TARVEX_VOICE_GRPC_URL");
  o.unset.push_back("TARVEX_VOICE_GRPC_URL");
  RecorderProcess p(o);
  ASSERT_TRUE(p.send_json(start_json("n", std::nullopt)));
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "n"); }, 30s)) << p.stderr_text();
  const auto events = session_events(p, "n");
  EXPECT_THAT(state_history(events, "n"),
              ElementsAre("recording",
                          error_state("internal",
                                      "Missing Tarvex Voice gRPC URL (TARVEX_VOICE_GRPC_URL or TARVEX_VOICE_API_URL)"),
                          "gone"));
  EXPECT_TRUE(of_kind(events, "dictation_state_update").empty());
}

TEST(Dictation, AWavDictatedToTheServiceEndsWithItsResultBeforeTheSessionIsGone) {
  namespace dictation = fake_voice::dictation;
  fake_voice::FakeVoice fake;
  // 16 384 samples at 16 kHz: 15 frames (the resampler keeps 128 back). The
  // result is held back, so "idle" comes while the worker still waits.
  fake.script("StreamDictation", fake_voice::Script()
                                     .on_request_of("start")
                                     .send(dictation::init(-1))
                                     .on_end_of_stream()
                                     .delay(3000ms)
                                     .send(dictation::delta(14, 0.96, {{"u1", "we will start", 0.1, 0.9}}))
                                     .send(dictation::result_text("We will start."))
                                     .hold());
  TempDir dir;
  std::vector<float> tone(16384);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / 16000));
  write_wav(dir.file("in.wav"), tone, 1, 16000, SF_FORMAT_FLOAT);
  RecorderOptions o = dictation_options(dir);
  o.env["TARVEX_VOICE_GRPC_URL"] = fake.url();
  RecorderProcess p(o);
  ASSERT_TRUE(p.send_json(start_json("w", dir.file("in.wav"), dir.file("x.wav"))));
  ASSERT_TRUE(p.wait_for(
      [&] {
        auto h = state_history(session_events(p, "w"), "w");
        return std::find(h.begin(), h.end(), "idle") != h.end();
      },
      60s))
      << p.stderr_text();
  // The output file is finished before "idle", not after the worker's end.
  const WavContent at_idle = read_s16_wav(dir.file("x.wav"));
  EXPECT_TRUE(at_idle.sizes_match);
  EXPECT_EQ(at_idle.samples.size(), 15u * 1024);
  EXPECT_FALSE(session_gone(p, "w")) << "the worker's result is still held";
  ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "w"); }, 60s)) << p.stderr_text();

  const auto events = session_events(p, "w");
  EXPECT_THAT(state_history(events, "w"), ElementsAre("recording", "idle", "gone"));
  std::vector<std::string> statuses;
  for (const auto& u : of_kind(events, "dictation_state_update")) statuses.push_back(u["status"]);
  // The init may come before or after the session's end of the audio; the
  // delta always comes after.
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses.front(), "connecting");
  EXPECT_THAT(std::vector<std::string>(statuses.begin() + 1, statuses.end() - 1),
              ::testing::UnorderedElementsAre("recording", "waiting", "waiting"));
  EXPECT_EQ(statuses[3], "waiting");
  EXPECT_EQ(statuses.back(), "completed");
  // The session waited for its worker's last event.
  std::size_t completed_at = 0, gone_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == "dictation_state_update" && events[i].event["dictation_state_update"]["status"] == "completed")
      completed_at = i;
    if (events[i].kind == "state" && !events[i].event["state"]["sessions"].contains("w") && completed_at) {
      gone_at = i;
      break;
    }
  }
  EXPECT_GT(gone_at, completed_at);
  const auto last = of_kind(events, "dictation_state_update").back();
  EXPECT_EQ(last["result_text"], "We will start.");
  EXPECT_EQ(last["state"]["transcripts"][0]["text"], "we will start");

  const auto chunks = of_kind(events, "mic_chunk");
  ASSERT_EQ(chunks.size(), 15u);
  auto calls = fake.calls("StreamDictation");
  ASSERT_EQ(calls.size(), 1u);
  auto requests = dictation::requests(calls[0]);
  EXPECT_EQ(dictation::kinds(requests), "S" + std::string(15, 'A') + "E");
  EXPECT_EQ(dictation::audio_ids(requests), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  // Byte for byte what x.wav holds, 16-bit little-endian.
  std::string sent;
  for (const auto& r : requests) {
    if (r.has_audio_chunk()) {
      EXPECT_EQ(r.audio_chunk().audio().size(), 2048u);
      sent += r.audio_chunk().audio();
    }
  }
  std::string written;
  for (std::int16_t v : at_idle.samples) {
    const auto u = static_cast<std::uint16_t>(v);
    written += static_cast<char>(u & 0xff);
    written += static_cast<char>(u >> 8);
  }
  EXPECT_TRUE(sent == written) << "the service got other audio than the file";
  std::vector<std::uint64_t> frame_ids;
  for (const auto& c : chunks) frame_ids.push_back(c["sequence_id"]);
  EXPECT_EQ(dictation::audio_ids(requests), frame_ids);
  EXPECT_EQ(calls[0].metadata_values("token"), std::vector<std::string>{"t"});
  EXPECT_EQ(requests[0].start().session_id(), "w");
}

// An output that cannot be written costs the file, not the dictation: every
// frame and the end of the stream reach the service, its result arrives, and
// the final state names the file in place of "idle".
TEST(Dictation, AnOutputThatCannotBeWrittenCostsTheFileNotTheDictation) {
  namespace dictation = fake_voice::dictation;
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.file("full.wav"));
  std::vector<float> tone(16384);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / 16000));
  write_wav(dir.file("in.wav"), tone, 1, 16000, SF_FORMAT_FLOAT);
  struct Case {
    std::string output, error;
  };
  // A file that cannot be made, and one whose writes fail mid-stream.
  const Case cases[] = {
      {dir.file("missing/out.wav"),
       "Failed to create audio output " + dir.file("missing/out.wav") + ": No such file or directory (os error 2)"},
      {dir.file("full.wav"), "Failed to write audio output " + dir.file("full.wav") + ": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fake_voice::FakeVoice fake;
    fake.script("StreamDictation", fake_voice::Script()
                                       .on_request_of("start")
                                       .send(dictation::init(-1))
                                       .on_end_of_stream()
                                       .send(dictation::result_text("We will start."))
                                       .hold());
    RecorderOptions o = dictation_options(dir);
    o.env["TARVEX_VOICE_GRPC_URL"] = fake.url();
    RecorderProcess p(o);
    ASSERT_TRUE(p.send_json(start_json("w", dir.file("in.wav"), c.output)));
    ASSERT_TRUE(p.wait_for([&] { return session_gone(p, "w"); }, 60s)) << p.stderr_text();

    const auto events = session_events(p, "w");
    EXPECT_THAT(state_history(events, "w"), ElementsAre("recording", error_state("internal", c.error), "gone"));
    const auto updates = of_kind(events, "dictation_state_update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["status"], "completed");
    EXPECT_EQ(updates.back()["result_text"], "We will start.");
    // The session waited for the result before it left.
    bool seen = false, completed = false, completed_first = false;
    for (const auto& e : events) {
      if (e.kind == "dictation_state_update" && e.event["dictation_state_update"]["status"] == "completed") completed = true;
      if (e.kind != "state") continue;
      if (e.event["state"]["sessions"].contains("w")) seen = true;
      else if (seen) {
        completed_first = completed;
        break;
      }
    }
    EXPECT_TRUE(completed_first) << "the session was gone before its result";
    EXPECT_EQ(of_kind(events, "mic_chunk").size(), 15u);
    auto calls = fake.calls("StreamDictation");
    ASSERT_EQ(calls.size(), 1u);
    auto requests = dictation::requests(calls[0]);
    EXPECT_EQ(dictation::kinds(requests), "S" + std::string(15, 'A') + "E") << "not every frame reached the service";
    // Log records are written behind the events.
    EXPECT_TRUE(p.wait_stderr("Dictation audio writer failed session_id=\"w\" path=\"" + c.output + "\" error=" + c.error, 10s))
        << p.stderr_text();
  }
}
