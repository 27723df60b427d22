#include "napi_error.hpp"

#include <array>

namespace tarvex::winlens {

const char* status_code(napi_status status) {
  static constexpr std::array<const char*, 23> codes{
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  const auto index = static_cast<std::size_t>(status);
  return index < codes.size() ? codes[index] : "Unknown";
}

void throw_error(napi_env env, napi_status status, std::string_view message) {
  if (status == napi_pending_exception) return;
  napi_value code;
  napi_value text;
  napi_value error;
  if (napi_create_string_utf8(env, status_code(status), NAPI_AUTO_LENGTH, &code) != napi_ok) return;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return;
  if (napi_create_error(env, code, text, &error) != napi_ok) return;
  napi_throw(env, error);
}

void throw_last_error(napi_env env, napi_status status) {
  const napi_extended_error_info* info = nullptr;
  const char* message = nullptr;
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr) message = info->error_message;
  throw_error(env, status, message ? message : "Node-API call failed");
}

}  // namespace tarvex::winlens
