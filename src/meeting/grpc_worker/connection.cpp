#include "meeting/grpc_worker/connection.hpp"

namespace tarvex {

asio::awaitable<std::expected<VoiceServiceClient, std::string>> meeting_worker_connect(MeetingStreamConfig config,
                                                                                        std::string grpc_url) {
  auto client = co_await voice_client_connect(std::move(grpc_url), config.connect_timeout, config.keepalive_interval,
                                              config.keepalive_timeout);
  if (!client) co_return std::unexpected("Failed to connect Tarvex Voice gRPC: " + client.error().chain());
  co_return std::move(*client);
}

voice::pb::MeetingRequest build_meeting_start(const MeetingWorkerSettings& settings, bool resume) {
  voice::pb::MeetingRequest request;
  auto* start = request.mutable_start();
  start->set_session_id(settings.session_id);
  start->set_user_id(settings.user_id);
  start->set_user_people_id(settings.user_people_id.value_or(""));
  start->set_resume(resume);
  if (settings.languages)
    for (const auto& l : *settings.languages) start->add_languages(l);
  if (settings.hot_words)
    for (const auto& w : *settings.hot_words) start->add_hot_words(w);
  *start->mutable_otel_carrier() = voice::otel_carrier_struct(settings.otel_carrier);
  return request;
}

}  // namespace tarvex
