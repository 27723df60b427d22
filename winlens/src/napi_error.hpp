#pragma once

#include <string_view>

#include <node_api.h>

namespace tarvex::winlens {

// The `code` of a thrown Error: the name of the Node-API status it carries.
const char* status_code(napi_status status);

// Throws an Error with `message` and the status's code. For
// napi_pending_exception nothing new is thrown: the pending one stays in force.
void throw_error(napi_env env, napi_status status, std::string_view message);

// For a Node-API call that just failed: throws with the runtime's own message
// for that failure.
void throw_last_error(napi_env env, napi_status status);

}  // namespace tarvex::winlens
