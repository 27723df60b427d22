#include "tarvex_voice/label_people.hpp"

#include "tarvex_voice/global_client.hpp"

namespace tarvex {

asio::awaitable<Result<>> voice_label_people_call(std::string url, LabelPeople command, std::string token_metadata) {
  using namespace std::chrono_literals;
  auto client = co_await voice_client_connect(std::move(url), 10s, 15s, 5s);
  if (!client) co_return fail(client.error());
  voice::CallOptions options;
  options.token = std::move(token_metadata);
  options.timeout = kLabelPeopleTimeout;
  auto response = co_await voice::voice_unary<voice::pb::LabelPeopleResponse>(
      std::move(*client), std::string(voice::kLabelPeopleMethod),
      voice::encode_message(voice::label_people_request(std::move(command))), std::move(options));
  if (!response) co_return fail(Error(voice::status_text(response.error())).context(kLabelPeopleFailed));
  co_return Result<>{};
}

}  // namespace tarvex
