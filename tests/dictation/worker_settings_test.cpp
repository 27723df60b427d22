// The dictation worker's tuning from the environment, the DictationStart
// every stream opens with as the service decodes it, and the resend buffer's
// bookkeeping.
#include <gtest/gtest.h>

#include "dictation/grpc_worker/streaming.hpp"
#include "dictation/worker_fixture.hpp"
#include "support/env_scope.hpp"

using namespace tarvex;
using namespace tarvex::dictation_test;
using fake_voice::Script;
namespace dictation = fake_voice::dictation;

namespace {

struct StreamEnv : test_support::ScopedEnv {
  explicit StreamEnv(const Vars& vars = {}) : ScopedEnv(vars, {"TARVEX_VOICE_"}) {}
};

TEST(DictationStreamConfig, EveryKeyItsDefaultAndItsEdges) {
  struct Case {
    StreamEnv::Vars env;
    std::function<void(DictationStreamConfig&)> expect;  // applied to the defaults
  };
  const Case cases[] = {
      {{}, [](auto&) {}},
      {{{"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "+2"},
        {"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", "1234"},
        {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "99"},
        {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "4294967295"},
        {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "0"},
        {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "0"},
        {"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "7"}},
       [](auto& c) {
         c.connect_timeout = 2s;
         c.keepalive_interval = 1234ms;
         c.keepalive_timeout = 99ms;
         c.reconnect_max_attempts = 4294967295u;
         c.reconnect_backoff = 0ms;
         c.reconnect_buffer_max_chunks = 0;
         c.end_of_stream_timeout = 7s;
       }},
      // Not plain decimals, or beyond the field: the defaults.
      {{{"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "-1"},
        {"TARVEX_VOICE_KEEPALIVE_INTERVAL_MS", " 5"},
        {"TARVEX_VOICE_KEEPALIVE_TIMEOUT_MS", "5 "},
        {"TARVEX_VOICE_RECONNECT_MAX_ATTEMPTS", "4294967296"},
        {"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "1.5"},
        {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "18446744073709551616"},
        {"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", ""}},
       [](auto&) {}},
      {{{"TARVEX_VOICE_RECONNECT_BACKOFF_MS", "\xff" "1"}, {"TARVEX_VOICE_CONNECT_TIMEOUT_SECONDS", "++1"},
        {"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "\xd9\xa3"}},  // an Arabic-Indic three
       [](auto&) {}},
      // Valid, but beyond what a duration holds: the largest one.
      {{{"TARVEX_VOICE_END_OF_STREAM_TIMEOUT_SECONDS", "18446744073709551615"},
        {"TARVEX_VOICE_RECONNECT_BUFFER_MAX_CHUNKS", "18446744073709551615"}},
       [](auto& c) {
         c.end_of_stream_timeout = std::chrono::seconds::max();
         c.reconnect_buffer_max_chunks = UINT64_MAX;
       }},
      // The ping interval, its fallback, and 0 counting as invalid.
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "+250"}}, [](auto& c) { c.ping_interval = 250ms; }},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "abc"}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "1500"}},
       [](auto& c) { c.ping_interval = 1500ms; }},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "+1500"}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "9"}},
       [](auto& c) { c.ping_interval = 1500ms; }},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", " 1500"}}, [](auto&) {}},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "1500 "}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "x"}}, [](auto&) {}},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "0"}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "700"}},
       [](auto& c) { c.ping_interval = 700ms; }},
      {{{"TARVEX_VOICE_PING_INTERVAL_MS", "0"}, {"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "0"}}, [](auto&) {}},
      {{{"TARVEX_VOICE_HEARTBEAT_INTERVAL_MS", "40"}}, [](auto& c) { c.ping_interval = 40ms; }},
  };
  for (const auto& c : cases) {
    StreamEnv env(c.env);
    DictationStreamConfig expected;
    c.expect(expected);
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + (v ? v : "(unset)") + " ";
    EXPECT_EQ(dictation_stream_config_from_env(), expected) << label;
  }
  const DictationStreamConfig d;
  EXPECT_EQ(d.connect_timeout, 5s);
  EXPECT_EQ(d.ping_interval, 3000ms);
  EXPECT_EQ(d.keepalive_interval, 10000ms);
  EXPECT_EQ(d.keepalive_timeout, 1000ms);
  EXPECT_EQ(d.reconnect_max_attempts, 10u);
  EXPECT_EQ(d.reconnect_backoff, 200ms);
  EXPECT_EQ(d.reconnect_buffer_max_chunks, 200u);
  EXPECT_EQ(d.end_of_stream_timeout, 30s);
}

// ---- the resend buffer ----

std::vector<std::uint64_t> buffered(const DictationStreamState& s) {
  std::vector<std::uint64_t> out;
  for (const auto& c : s.resend_buffer) out.push_back(c.sequence_id);
  return out;
}

// Frames a stream has had (sent) go once the buffer is full; frames none has
// had yet only beyond 256.
TEST(DictationResendBuffer, KeepsTheNewestUpToItsSize) {
  struct Case {
    std::uint64_t max;
    std::uint64_t frames;
    std::uint64_t first_kept;
    bool sent = true;
  };
  for (const auto& c : {Case{200, 201, 1}, Case{200, 150, 0}, Case{3, 8, 5}, Case{0, 4, 3}, Case{1, 4, 3},
                        Case{3, 8, 0, false}, Case{0, 300, 44, false}, Case{300, 301, 1, false}}) {
    DictationStreamState s;
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      buffer_dictation_chunk(s, c.max, {{1, 2}, i});
      if (c.sent) s.newest_sent = i;
    }
    ASSERT_FALSE(s.resend_buffer.empty());
    EXPECT_EQ(s.resend_buffer.front().sequence_id, c.first_kept) << c.max << " " << c.frames;
    EXPECT_EQ(s.resend_buffer.back().sequence_id, c.frames - 1);
    EXPECT_EQ(s.resend_buffer.size(), c.frames - c.first_kept);
  }
}

TEST(DictationResendBuffer, AcknowledgementsTrimItAndTheViewStartsAtMinusOne) {
  DictationStreamState s;
  EXPECT_EQ(s.view.sequence_id, -1);
  EXPECT_EQ(s.view.acked_sequence_id, -1);
  for (std::uint64_t i = 0; i < 6; ++i) buffer_dictation_chunk(s, 200, {{}, i});

  pb::StreamState nothing_yet;
  nothing_yet.set_sequence_id(-1);
  apply_dictation_init_state(s, nothing_yet);
  EXPECT_TRUE(s.view.initialized);
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));

  pb::StreamDelta ack;
  ack.set_sequence_id(2);
  apply_dictation_delta(s, ack);
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(s.view.sequence_id, 2);

  // A delta without sequence_id trims with the last acknowledgement again.
  buffer_dictation_chunk(s, 200, {{}, 1});
  apply_dictation_delta(s, pb::StreamDelta());
  EXPECT_EQ(buffered(s), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(s.view.acked_sequence_id, 2);
}

// ---- DictationStart ----

class DictationStartTest : public DictationWorkerTest {};

DictationContext text_context() {
  DictationContext c;
  c.context_type = DictationContextType::Text;
  c.text = DictationTextContext{"the field", DictationTextSelection{"sel", std::nullopt, std::nullopt}};
  c.is_editing_wiki = true;
  c.wiki_person_name = "Ann";
  c.version = -1;
  return c;
}

TEST_F(DictationStartTest, AsTheServiceDecodesIt) {
  DictationActionItem item;
  item.title = "secret-action-title";
  struct Case {
    std::string name;
    std::function<void(DictationWorkerSettings&)> change;
    std::function<void(const pb::DictationStart&)> check;
  };
  const std::vector<Case> cases = {
      {"plain",
       [](auto&) {},
       [](const pb::DictationStart& s) {
         EXPECT_EQ(s.session_id(), "d1");
         EXPECT_EQ(std::vector<std::string>(s.languages().begin(), s.languages().end()),
                   (std::vector<std::string>{"en", "de"}));
         EXPECT_EQ(std::vector<std::string>(s.hot_words().begin(), s.hot_words().end()),
                   std::vector<std::string>{"Tarvex"});
         EXPECT_EQ(s.mode(), pb::DICTATION_MODE_DICTATION);
         EXPECT_FALSE(s.has_context());
         EXPECT_FALSE(s.has_user_context());
         EXPECT_FALSE(s.enable_resumption());
         EXPECT_FALSE(s.resume());
         ASSERT_TRUE(s.has_otel_carrier());
         EXPECT_EQ(s.otel_carrier().fields().at("traceparent").string_value(), "00-abc");
       }},
      {"quick edit, resumption, empty carrier",
       [](auto& s) {
         s.mode = DictationMode::QuickEdit;
         s.enable_resumption = true;
         s.otel_carrier.clear();
       },
       [](const pb::DictationStart& s) {
         EXPECT_EQ(s.mode(), pb::DICTATION_MODE_QUICK_EDIT);
         EXPECT_TRUE(s.enable_resumption());
         EXPECT_TRUE(s.has_otel_carrier());
         EXPECT_TRUE(s.otel_carrier().fields().empty());
       }},
      {"dictation mode", [](auto& s) { s.mode = DictationMode::Dictation; },
       [](const pb::DictationStart& s) { EXPECT_EQ(s.mode(), pb::DICTATION_MODE_DICTATION); }},
      {"text context with a selection",
       [](auto& s) { s.context = text_context(); },
       [](const pb::DictationStart& s) {
         ASSERT_TRUE(s.has_context());
         const auto& c = s.context();
         ASSERT_TRUE(c.has_text());
         EXPECT_EQ(c.text().current_value(), "the field");
         ASSERT_TRUE(c.text().has_selection());
         EXPECT_EQ(c.text().selection().selected_text(), "sel");
         EXPECT_EQ(c.text().selection().before_cursor(), "");
         EXPECT_EQ(c.text().selection().after_cursor(), "");
         EXPECT_TRUE(c.is_editing_wiki());
         EXPECT_EQ(c.wiki_person_name(), "Ann");
         EXPECT_EQ(c.version(), -1);
       }},
      {"text context without a selection, a version past 32 bits",
       [](auto& s) {
         auto c = text_context();
         c.text->selection.reset();
         c.version = (std::int64_t{1} << 32) + 7;
         c.is_editing_wiki.reset();
         c.wiki_person_name.reset();
         s.context = c;
       },
       [](const pb::DictationStart& s) {
         ASSERT_TRUE(s.context().has_text());
         EXPECT_FALSE(s.context().text().has_selection());
         EXPECT_EQ(s.context().version(), 7);
         EXPECT_FALSE(s.context().is_editing_wiki());
         EXPECT_EQ(s.context().wiki_person_name(), "");
       }},
      {"action item context",
       [item](auto& s) {
         auto c = text_context();
         c.context_type = DictationContextType::ActionItem;
         c.action_item = DictationActionItemContext{item};
         c.version.reset();
         s.context = c;
       },
       [](const pb::DictationStart& s) {
         ASSERT_TRUE(s.has_context());
         EXPECT_FALSE(s.context().has_text());
         EXPECT_EQ(s.context().version(), 0);
         EXPECT_TRUE(s.context().is_editing_wiki());
       }},
      {"user context", [](auto& s) { s.user_context = UserContext{"Ann", std::nullopt, "10:00", std::nullopt}; },
       [](const pb::DictationStart& s) {
         ASSERT_TRUE(s.has_user_context());
         EXPECT_EQ(s.user_context().user_name(), "Ann");
         EXPECT_EQ(s.user_context().local_date(), "");
         EXPECT_EQ(s.user_context().local_time(), "10:00");
         EXPECT_EQ(s.user_context().timezone(), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_journal();
    fake_.script("StreamDictation", Script().on_request_of("start").send(dictation::init(-1)).hold());
    start(c.change);
    ASSERT_TRUE(wait_status("recording"));
    worker_->sender.reset();
    ASSERT_TRUE(join(15s));
    auto calls = fake_.calls("StreamDictation");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadata_values("token"), std::vector<std::string>{"tok-1"});
    ASSERT_FALSE(calls[0].requests.empty());
    ASSERT_TRUE(calls[0].requests[0].decoded) << "the start does not decode";
    const auto& request = calls[0].requests[0].as<pb::DictationRequest>();
    ASSERT_TRUE(request.has_start());
    c.check(request.start());
    // The action item never travels, and nothing the service does not know of.
    EXPECT_EQ(calls[0].requests[0].raw.find("secret-action-title"), std::string::npos);
    EXPECT_TRUE(request.start().GetReflection()->GetUnknownFields(request.start()).empty());
  }
}

TEST_F(DictationStartTest, TheFirstPingGoesOutBeforeAnyAnswer) {
  // The fake answers the start only once it has had a Ping.
  fake_.script("StreamDictation", Script().after_calls("Ping", 1).send(dictation::init(-1)).hold());
  start();
  ASSERT_TRUE(wait_status("recording"));
  auto pings = fake_.calls("Ping");
  ASSERT_FALSE(pings.empty());
  for (const auto& [k, v] : pings[0].metadata)  // gRPC's own user-agent only
    EXPECT_EQ(k, "user-agent") << "a Ping carries no metadata of ours";
  EXPECT_TRUE(pings[0].metadata_values("token").empty());
  ASSERT_EQ(pings[0].requests.size(), 1u);
  EXPECT_EQ(pings[0].requests[0].as<pb::PingRequest>().ping(), "ping");
  // No order between the Ping's and the stream's arrival: they are separate
  // HTTP/2 streams, and the server may take either first.
}

}  // namespace
