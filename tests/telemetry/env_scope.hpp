#pragma once
// The environment of one telemetry test: every variable the export reads is
// cleared first.
#include <initializer_list>

#include "support/env_scope.hpp"

namespace tarvex::test {

class EnvScope : public test_support::ScopedEnv {
 public:
  EnvScope(std::initializer_list<std::pair<std::string, const char*>> vars) : EnvScope(Vars(vars)) {}
  explicit EnvScope(const Vars& vars)
      : ScopedEnv(vars, {"OTEL_", "OTLP_", "TARVEX_RECORDER_DISABLE_OTLP", "DEPLOYMENT_ENVIRONMENT"}) {}
};

}  // namespace tarvex::test
