#include "rpc/event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.hpp"

using namespace tarvex;

TEST(JsonFloats, ShortestForms) {
  struct Case {
    float f;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {0.1f, "0.1"},        {0.0f, "0.0"},     {-0.0f, "-0.0"},    {1.0f, "1.0"},   {-3.5f, "-3.5"},
      {100.0f, "100.0"},    {1e20f, "1e20"},   {1.5e-7f, "1.5e-7"}, {0.001f, "0.001"}, {-96.32f, "-96.32"},
      {nan, "null"},        {inf, "null"},     {-inf, "null"},     {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.f), c.text) << c.f;
  EXPECT_EQ(json::format_f64(0.1), "0.1");
  EXPECT_EQ(json::format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(json::format_f64(std::nan("")), "null");
}

TEST(JsonStrings, Escapes) {
  std::string out;
  json::append_string(out, std::string("q\"b\\n\n\t\r\b\f\x01\x1f/é", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\r\\b\\f\\u0001\\u001f/é\"");
}

TEST(EventSerializer, Table) {
  StateSnapshot empty;
  empty.timestamp = 7;
  StateSnapshot full;
  full.timestamp = 9;
  full.sessions["s1"] = {RecorderState::error(RecorderErrorCode::Internal, ""), true, false, true};
  full.sessions["s2"] = {RecorderState::recording(), false, true, false};
  full.tarvex_voice_network = NetworkStatus{true, 12, std::nullopt, 5};
  full.meeting_app = MeetingApp::GoogleMeet;

  SyncChunk chunk{"a\"b", 1, 2, 3, 128000000, 0.1f, {1.0f, std::numeric_limits<float>::quiet_NaN()}, 0.5f,
                  -20.0f, {}, 0.0f};
  MeetingStateUpdate msu{"m", MeetingStatus::Error, std::nullopt, "bad", std::nullopt, std::nullopt, std::nullopt};
  TranscriptSnapshot snap{1.5, -3, {{"u", "hi\n", 0.0, 1.0, std::nullopt, "p", true, TranscriptTrack::System}}};
  DictationStateUpdate dsu{"d", DictationStatus::Completed, snap, "done", std::nullopt};
  RuntimeInfo ri{"r", 1, 2, 3, MeetingAnalysis{"T", std::nullopt, {{"Ann", true, std::nullopt}}, std::nullopt}};

  struct Case {
    RpcEvent ev;
    std::string json;
  };
  const std::vector<Case> cases = {
      {empty, R"({"state":{"sessions":{},"tarvex_voice_network":null,"timestamp":7,"meeting_app":null}})"},
      {full,
       R"({"state":{"sessions":{"s1":{"recorder_state":{"error":{"code":"internal","message":""}},"enable_meeting_analysis":true,"noise_suppression":false,"echo_cancellation":true},"s2":{"recorder_state":"recording","enable_meeting_analysis":false,"noise_suppression":true,"echo_cancellation":false}},"tarvex_voice_network":{"is_reachable":true,"latency_ms":12,"error":null,"checked_at":5},"timestamp":9,"meeting_app":"GoogleMeet"}})"},
      {chunk,
       R"({"sync_chunk":{"session_id":"a\"b","timestamp":1,"elapsed":2,"sequence_id":3,"duration":128000000,"sys_amplitude":0.1,"sys_spectrum":[1.0,null],"sys_vad":0.5,"mic_amplitude":-20.0,"mic_spectrum":[],"mic_vad":0.0}})"},
      {msu,
       R"({"meeting_state_update":{"session_id":"m","status":"error","state":null,"error":"bad","upload_progress":null,"offline_job_status":null,"offline_job_progress":null}})"},
      {dsu,
       R"({"dictation_state_update":{"session_id":"d","status":"completed","state":{"audio_time":1.5,"sequence_id":-3,"transcripts":[{"uuid":"u","text":"hi\n","start_time":0.0,"end_time":1.0,"speaker":null,"people":"p","is_final":true,"track":"system"}]},"result_text":"done","error":null}})"},
      {CheckResult{"c", true, false, true, false},
       R"({"check_result":{"session_id":"c","microphone_permission":true,"screenshot_permission":false,"system_audio_permission":true,"accessibility_permission":false}})"},
      {ri,
       R"({"runtime_info":{"session_id":"r","timestamp":1,"elapsed":2,"duration":3,"meeting_analysis":{"title":"T","id":null,"attendees":[{"name":"Ann","is_speaking":true,"image":null}],"image":null}}})"},
      {MicChunk{"x", 1, 2, 3, 4, 0.25f, {0.5f}, 1.0f},
       R"({"mic_chunk":{"session_id":"x","timestamp":1,"elapsed":2,"sequence_id":3,"duration":4,"mic_amplitude":0.25,"mic_spectrum":[0.5],"mic_vad":1.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_event(c.ev), c.json);

  std::vector<std::string> apps;
  for (auto a : {MeetingApp::GoogleMeet, MeetingApp::Zoom, MeetingApp::Teams, MeetingApp::Slack, MeetingApp::Other})
    apps.emplace_back(meeting_app_name(a));
  EXPECT_EQ(apps, (std::vector<std::string>{"GoogleMeet", "Zoom", "Teams", "Slack", "Other"}));
}
