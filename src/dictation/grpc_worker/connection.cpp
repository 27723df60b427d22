#include "dictation/grpc_worker/connection.hpp"

#include <algorithm>
#include <climits>

namespace tarvex {
namespace {

namespace pb = voice::pb;

// The connect limit as the channel takes it: gRPC holds no more than 2^31 - 1
// ms, and the limit must stay a deadline the clock can hold.
std::chrono::milliseconds connect_limit(std::chrono::seconds timeout) {
  constexpr std::chrono::milliseconds kMost(INT32_MAX);
  if (timeout >= std::chrono::duration_cast<std::chrono::seconds>(kMost)) return kMost;
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
}

void fill_context(pb::DictationContext& out, const DictationContext& in) {
  if (in.context_type == DictationContextType::Text && in.text) {
    auto* text = out.mutable_text();
    text->set_current_value(in.text->current_value);
    if (const auto& s = in.text->selection) {
      auto* selection = text->mutable_selection();
      selection->set_selected_text(s->selected_text.value_or(""));
      selection->set_before_cursor(s->before_cursor.value_or(""));
      selection->set_after_cursor(s->after_cursor.value_or(""));
    }
  }
  out.set_is_editing_wiki(in.is_editing_wiki.value_or(false));
  out.set_wiki_person_name(in.wiki_person_name.value_or(""));
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.version.value_or(0)));
  out.set_version(static_cast<std::int32_t>(low));
}

void fill_user_context(pb::UserContext& out, const UserContext& in) {
  out.set_user_name(in.user_name.value_or(""));
  out.set_local_date(in.local_date.value_or(""));
  out.set_local_time(in.local_time.value_or(""));
  out.set_timezone(in.timezone.value_or(""));
}

}  // namespace

asio::awaitable<std::expected<VoiceServiceClient, std::string>> dictation_worker_connect(DictationStreamConfig config,
                                                                                          std::string grpc_url) {
  auto client = co_await voice_client_connect(std::move(grpc_url), connect_limit(config.connect_timeout),
                                              config.keepalive_interval, config.keepalive_timeout);
  if (!client) co_return std::unexpected("Failed to connect Tarvex Voice gRPC: " + client.error().chain());
  co_return std::move(*client);
}

pb::DictationRequest build_dictation_start(const DictationWorkerSettings& settings, bool resume) {
  pb::DictationRequest request;
  auto* start = request.mutable_start();
  start->set_session_id(settings.session_id);
  for (const auto& l : settings.languages) start->add_languages(l);
  start->set_mode(settings.mode == DictationMode::QuickEdit ? pb::DICTATION_MODE_QUICK_EDIT : pb::DICTATION_MODE_DICTATION);
  if (settings.context) fill_context(*start->mutable_context(), *settings.context);
  if (settings.user_context) fill_user_context(*start->mutable_user_context(), *settings.user_context);
  for (const auto& w : settings.hot_words) start->add_hot_words(w);
  start->set_enable_resumption(settings.enable_resumption);
  start->set_resume(resume);
  *start->mutable_otel_carrier() = voice::otel_carrier_struct(settings.otel_carrier);
  return request;
}

}  // namespace tarvex
