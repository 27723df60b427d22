// The server loop against session bodies that run, fail, abort and end on Stop.
#include "rpc/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "platform/scene.hpp"
#include "rpc/sessions.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

Start start_cmd(const std::string& id) {
  Start s;
  s.session_id = id;
  s.user_id = "u";
  s.device_id = "d";
  s.num_bands = 8;
  return s;
}

// A recording body that only publishes its states, follows Pause and Resume
// and ends on Stop: routing needs no capture.
Result<> follow_commands(Start start, EventSender, SharedState state, Receiver<SessionCommand> commands) {
  SessionState s{RecorderState::recording(), false, false, false};
  state.update_session_state(start.session_id, s);
  while (auto cmd = commands.recv()) {
    if (cmd->kind == SessionCommand::Kind::Stop) break;
    if (cmd->kind == SessionCommand::Kind::Pause) s.recorder_state = RecorderState::paused();
    if (cmd->kind == SessionCommand::Kind::Resume) s.recorder_state = RecorderState::recording();
    if (cmd->kind != SessionCommand::Kind::MeetingConfigUpdate) state.update_session_state(start.session_id, s);
  }
  return {};
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_bodies_for_testing({.recording = follow_commands});
    auto [etx, erx] = channel<std::string>();
    events_ = std::move(erx);
    auto [ctx_tx, crx] = channel<RpcCommand>();
    commands_ = std::move(ctx_tx);
    ctx_ = std::make_unique<ServerContext>(ServerContext{
        etx, SharedState(etx), std::move(crx), std::make_shared<Mutex<std::map<std::string, SessionHandle>>>(), {}, {}});
  }
  void TearDown() override {
    commands_.reset();
    if (server_.joinable()) server_.join();
    set_session_bodies_for_testing({});
  }
  void run_server() {
    server_ = std::thread([this] { rpc_server_run(*ctx_); });
  }
  void send(RpcCommand c) { ASSERT_TRUE(commands_.send(std::move(c))); }
  // Closes the command channel and waits for the server to return.
  void shut_down() {
    commands_.reset();
    server_.join();
  }
  std::vector<nlohmann::json> take_events() {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto [st, v] = events_.try_recv();
      if (st != RecvStatus::Value) return out;
      out.push_back(nlohmann::json::parse(*v));
    }
  }
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  bool running(const std::string& id) { return session_exists(ctx_->running_sessions, id); }

  testkit::LogCapture log_;
  EventReceiver events_;
  Sender<RpcCommand> commands_;
  std::unique_ptr<ServerContext> ctx_;
  std::thread server_;
};

}  // namespace

TEST_F(ServerFixture, RoutesToRunningSessionsAndWarnsForUnknownIds) {
  run_server();
  send(Pause{"nobody", "u", "d"});
  send(start_cmd("s1"));
  ASSERT_TRUE(wait_for([&] { return ctx_->shared_state.has_sessions(); }));
  send(Pause{"s1", "u", "d"});
  MeetingConfigUpdate upd;
  upd.session_id = "s1";
  send(upd);
  send(MeetingConfigUpdate{"ghost", std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([&] {
    auto s = ctx_->shared_state.sessions_snapshot();
    return s.count("s1") && s["s1"].recorder_state == RecorderState::paused();
  }));
  send(Stop{"s1", "u", "d"});
  ASSERT_TRUE(wait_for([&] { return !running("s1"); }));
  send(Resume{"s1", "u", "d"});
  shut_down();
  EXPECT_TRUE(log_.contains("WARN rpc_server_run:route_command_to_session{session_id=\"nobody\" command=Pause}: "
                            "tarvex_recorder::rpc::server: Session nobody not found for command Pause"));
  EXPECT_TRUE(log_.contains("Routing Pause command to session: s1"));
  EXPECT_TRUE(log_.contains("Routing MeetingConfigUpdate("));
  EXPECT_TRUE(log_.contains("Session ghost not found for command MeetingConfigUpdate("));
  EXPECT_TRUE(log_.contains("Session s1 not found for command Resume")) << "an ended session is not found, no send failure";
  EXPECT_TRUE(log_.contains("Received Start event user_id=\"u\" device_id=\"d\" session_id=\"s1\""));
  EXPECT_FALSE(log_.contains("Failed to send command to session"));
}

TEST_F(ServerFixture, DuplicateStartIsRefusedUntilTheSessionHasEnded) {
  run_server();
  send(start_cmd("s1"));
  ASSERT_TRUE(wait_for([&] { return running("s1"); }));
  Replay r;
  r.session_id = "s1";
  r.user_id = "u";
  r.device_id = "d";
  r.checkpoint = "/tmp/x";
  send(start_cmd("s1"));
  send(r);
  ASSERT_TRUE(wait_for([&] { return log_.contains("Session already exists, ignoring Replay command"); }));
  EXPECT_TRUE(log_.contains("Session already exists, ignoring Start command user_id=\"u\" device_id=\"d\" session_id=\"s1\""));
  send(Stop{"s1", "u", "d"});
  ASSERT_TRUE(wait_for([&] { return !running("s1"); }));
  send(start_cmd("s1"));
  ASSERT_TRUE(wait_for([&] { return running("s1"); })) << "the id can be used again";
  shut_down();
}

TEST_F(ServerFixture, FailingSessionLogsInOrderAndLeavesTheSnapshot) {
  set_session_bodies_for_testing({.recording = [](Start s, EventSender, SharedState st, Receiver<SessionCommand>) -> Result<> {
    st.update_session_state(s.session_id, {});
    return fail(Error("inner").context("Failed to start recorders"));
  }});
  run_server();
  send(start_cmd("f1"));
  ASSERT_TRUE(wait_for([&] { return log_.contains("Recording session thread ended for session: f1"); }));
  ASSERT_TRUE(wait_for([&] { return !running("f1"); }));
  std::vector<std::string> order;
  for (const auto& l : log_.lines())
    for (const char* m : {"Recording session thread started for session: f1", "Recording session f1 failed: Failed to start recorders",
                          "Recording session thread ended for session: f1"})
      if (l.ends_with(m)) order.push_back(m);  // the outermost message only, no causes
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "Recording session thread started for session: f1");
  EXPECT_EQ(order[2], "Recording session thread ended for session: f1");
  auto evs = take_events();
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(evs.back()["state"]["sessions"].empty());
  send(start_cmd("f1"));
  ASSERT_TRUE(wait_for([&] {
    auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("thread ended for session: f1") != std::string::npos;
           }) == 2;
  })) << "the failed session's id is accepted again";
  shut_down();
}

class AbortedSession : public ServerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(AbortedSession, PublishesItsErrorAndFreesItsId) {
  const bool other_exception = GetParam();
  set_session_bodies_for_testing({.dictation = [=](Start s, EventSender, SharedState st, Receiver<SessionCommand>) -> Result<> {
    st.update_session_state(s.session_id, {RecorderState::recording(), false, true, false});
    if (other_exception) throw std::runtime_error("worker died");
    abort_thread("worker died");
  }});
  run_server();
  auto s = start_cmd("a1");
  s.dictation_config = DictationConfig{};
  send(s);
  ASSERT_TRUE(wait_for([&] { return log_.contains("Dictation session thread started for session: a1"); }));
  ASSERT_TRUE(wait_for([&] { return !running("a1") && !ctx_->shared_state.has_sessions(); }));
  auto evs = take_events();
  bool saw_error = false;
  for (const auto& e : evs) {
    const auto& sess = e["state"]["sessions"];
    if (sess.contains("a1") && sess["a1"]["recorder_state"].is_object()) {
      EXPECT_EQ(sess["a1"]["recorder_state"]["error"]["code"], "internal");
      EXPECT_EQ(sess["a1"]["recorder_state"]["error"]["message"], "worker died");
      EXPECT_EQ(sess["a1"]["noise_suppression"], true) << "the session's last flags are kept";
      saw_error = true;
    }
  }
  EXPECT_TRUE(saw_error);
  EXPECT_TRUE(evs.back()["state"]["sessions"].empty());
  // The id is free again: a new session of it runs until Stop.
  set_session_bodies_for_testing({.dictation = [](Start, EventSender, SharedState, Receiver<SessionCommand> rx) -> Result<> {
    while (auto c = rx.recv())
      if (c->kind == SessionCommand::Kind::Stop) break;
    return {};
  }});
  send(s);
  ASSERT_TRUE(wait_for([&] { return running("a1"); }));
  shut_down();
}

INSTANTIATE_TEST_SUITE_P(AbortOrException, AbortedSession, ::testing::Bool());

TEST_F(ServerFixture, EndOfInputStopsAndJoinsEveryRunningSession) {
  std::atomic<int> stopped{0};
  set_session_bodies_for_testing({.recording = [&](Start s, EventSender, SharedState st, Receiver<SessionCommand> rx) -> Result<> {
    st.update_session_state(s.session_id, {RecorderState::recording(), false, false, false});
    // Like a live recording: only Stop ends it, not a closed channel.
    for (;;) {
      auto [status, c] = rx.try_recv();
      if (status == RecvStatus::Value && c->kind == SessionCommand::Kind::Stop) break;
      std::this_thread::sleep_for(5ms);
    }
    ++stopped;
    return {};
  }});
  run_server();
  send(start_cmd("x"));
  send(start_cmd("y"));
  ASSERT_TRUE(wait_for([&] { return ctx_->shared_state.sessions_snapshot().size() == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  shut_down();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto lines = log_.lines();
  auto find = [&](const std::string& m) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(m) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_LT(find("Command channel disconnected"), find("Waiting for all sessions to complete..."));
  EXPECT_LT(find("Waiting for all sessions to complete..."), find("Waiting for session x to finish"));
  EXPECT_LT(find("Waiting for session y to finish"), find("All sessions completed"));
  EXPECT_GE(find("Waiting for session x to finish"), 0);
}

TEST_F(ServerFixture, CheckAnswersOnceWithThePermissionStates) {
  run_server();
  send(Check{"c1", "u", "d", false, false, false, false});
  ASSERT_TRUE(wait_for([&] { return log_.contains("Permission check results for session "); }));
  shut_down();
  int n = 0;
  for (const auto& e : take_events())
    if (e.contains("check_result")) {
      ++n;
      std::vector<std::string> keys;
      for (auto it = e["check_result"].begin(); it != e["check_result"].end(); ++it) keys.push_back(it.key());
      // nlohmann sorts keys; the text order is checked by the serializer tests.
      EXPECT_EQ(e["check_result"]["session_id"], "c1");
    }
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(log_.contains("Performing permission checks for session: c1"));
  EXPECT_TRUE(log_.contains("handle_check_request{check_cmd="));
}

TEST_F(ServerFixture, CheckReadsAnUndeterminedMicrophoneWithoutWaitingOnAPrompt) {
  // A prompt here would hold the loop for a minute.
  platform::use_scene_for_testing(R"({"version": 1, "permissions": {"microphone":
      {"status": "not_determined", "on_request": "authorized", "response_delay_ms": 60000}}})");
  run_server();
  send(Check{"c1", "u", "d", true, false, false, false});
  std::vector<nlohmann::json> seen;
  auto results = [&] {
    for (auto& e : take_events()) seen.push_back(std::move(e));
    std::size_t n = 0;
    for (const auto& e : seen) n += e.contains("check_result");
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return results() == 1; }));
  // The idle snapshots go on after the answer.
  ASSERT_TRUE(wait_for([&] {
    results();
    return !seen.empty() && seen.back().contains("state");
  }));
  shut_down();
  for (const auto& e : seen) {
    if (e.contains("check_result")) {
      EXPECT_EQ(e["check_result"]["microphone_permission"], false);
    }
  }
  EXPECT_TRUE(platform::journal_snapshot().permission_requests.empty());
  EXPECT_TRUE(log_.contains("Checking microphone permission (request_permission: true)..."));
  platform::activate_scene(platform::builtin_scene());
}

TEST_F(ServerFixture, IdleSnapshotsOnlyWhenQuiet) {
  run_server();
  std::this_thread::sleep_for(1200ms);
  auto quiet = take_events().size();
  EXPECT_GE(quiet, 1u);
  EXPECT_LE(quiet, 3u);
  for (int i = 0; i < 12; ++i) {
    send(Pause{"none", "u", "d"});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(take_events().size(), 0u) << "commands every 100 ms leave no 500 ms of quiet";
  shut_down();
}
