#pragma once
// A dictation worker started with spawn_dictation_grpc_worker against the
// fake speech service, the events it sends and its end: after every test the
// worker has ended, no longer counts as a user of the speech client, and its
// join thread ("dictation-grpc-worker-d1") is done.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/grpc_worker/worker.hpp"
#include "support/worker_events.hpp"
#include "tarvex_voice/fake_dictation.hpp"
#include "tarvex_voice/fake_voice.hpp"
#include "tarvex_voice/voice_support.hpp"

namespace tarvex::dictation_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace pb = fake_voice::pb;

// Frame `n`: four bytes of its own, so that resent frames can be told apart.
inline DictationWorkerMessage frame(std::uint64_t n) {
  const auto b = static_cast<std::uint8_t>(n);
  return DictationWorkerMessage::audio({b, 0, static_cast<std::uint8_t>(b + 1), 0}, n);
}

inline std::string frame_bytes(std::uint64_t n) {
  const auto b = static_cast<char>(n);
  return std::string{b, 0, static_cast<char>(b + 1), 0};
}

class DictationWorkerTest : public testkit::StreamingWorkerTest<DictationWorkerMessage> {
 protected:
  DictationWorkerTest() : StreamingWorkerTest("dictation_state_update", 15s) {}

  // Session "d1" on the fake's URL (or `url`); `change` edits the settings.
  void start(const std::function<void(DictationWorkerSettings&)>& change = {}, std::optional<std::string> url = {}) {
    DictationWorkerSettings s;
    s.session_id = "d1";
    s.grpc_url = url.value_or(fake_.url());
    s.token = "tok-1";
    s.languages = {"en", "de"};
    s.hot_words = {"Tarvex"};
    s.otel_carrier = {{"traceparent", "00-abc"}};
    if (change) change(s);
    auto tx = new_events();
    WorkerThreadStarter naming = [this](std::string name, std::function<void()> body) {
      thread_name_ = name;
      return start_named_thread(std::move(name), std::move(body));
    };
    auto w = spawn_dictation_grpc_worker(std::move(s), std::move(tx), naming);
    ASSERT_TRUE(w) << w.error().message();
    worker_ = std::move(*w);
  }

  void send(DictationWorkerMessage m) { ASSERT_TRUE(worker_->sender.send(std::move(m))); }
  void end() { send(DictationWorkerMessage::end_of_stream()); }

  // The "connecting" that follows an interruption.
  std::optional<Json> wait_reconnect() {
    return wait_event([](const Json& e) { return e["status"] == "connecting" && !e["error"].is_null(); });
  }

  // Waits for the join thread, then checks nothing more came after the
  // worker's last event.
  bool join(std::chrono::milliseconds limit) override {
    if (!StreamingWorkerTest::join(limit)) return false;
    take_sent_events();
    if (!events_.empty()) {
      std::size_t finals = 0;
      for (const auto& e : events_) finals += e["status"] == "completed" || e["status"] == "error";
      EXPECT_EQ(finals, 1u) << "one final event";
      EXPECT_TRUE(events_.back()["status"] == "completed" || events_.back()["status"] == "error");
    }
    EXPECT_EQ(thread_name_, "dictation-grpc-worker-d1");
    return true;
  }

  // The StreamDictation calls once there are `n`.
  std::vector<fake_voice::CallRecord> streams(std::size_t n) { return fake_.wait_for_calls("StreamDictation", n); }

  voice_test::VoiceEnv env_{{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "20"}};
  fake_voice::FakeVoice fake_;
  std::string thread_name_;
};

}  // namespace tarvex::dictation_test
