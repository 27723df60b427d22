// Entry point of the plug-in: registers `sum` and `getActiveWindow`.

#include <cstdint>
#include <exception>
#include <string>

#include <node_api.h>

#include "active_window.hpp"
#include "napi_error.hpp"

namespace tarvex::winlens {
namespace {

const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

bool to_int32(napi_env env, napi_value value, std::int32_t& out) {
  const napi_status status = napi_get_value_int32(env, value, &out);
  if (status == napi_ok) return true;
  throw_error(env, status, std::string{type_name(env, value)} + " cannot be converted to a 32-bit integer");
  return false;
}

napi_value sum(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  // Arguments not given come back as undefined.
  const napi_status status = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok) {
    throw_error(env, status, "Failed to initialize napi function call.");
    return nullptr;
  }
  std::int32_t a;
  std::int32_t b;
  if (!to_int32(env, argv[0], a) || !to_int32(env, argv[1], b)) return nullptr;
  const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  napi_value result;
  if (const napi_status created = napi_create_int32(env, wrapped, &result); created != napi_ok) {
    throw_last_error(env, created);
    return nullptr;
  }
  return result;
}

// No C++ exception may cross into the JavaScript runtime.
template <napi_callback Body>
napi_value guarded(napi_env env, napi_callback_info info) {
  try {
    return Body(env, info);
  } catch (const std::exception& e) {
    throw_error(env, napi_generic_failure, e.what());
  } catch (...) {
    throw_error(env, napi_generic_failure, "unexpected failure");
  }
  return nullptr;
}

struct FunctionRecord {
  const char* js_name;
  const char* native_name;
  napi_callback callback;
};

constexpr FunctionRecord kFunctions[] = {
    {"sum", "sum", &guarded<&sum>},
    {"getActiveWindow", "get_active_window", &guarded<&get_active_window>},
};

napi_value register_functions(napi_env env, napi_value exports) {
  for (const FunctionRecord& record : kFunctions) {
    napi_value function;
    napi_status status = napi_create_function(env, record.js_name, NAPI_AUTO_LENGTH, record.callback, nullptr, &function);
    if (status == napi_ok) status = napi_set_named_property(env, exports, record.js_name, function);
    if (status != napi_ok) {
      throw_error(env, status, std::string{"Failed to register function `"} + record.native_name + "`");
      return nullptr;
    }
  }
  return exports;
}

}  // namespace
}  // namespace tarvex::winlens

NAPI_MODULE_INIT() { return tarvex::winlens::register_functions(env, exports); }
