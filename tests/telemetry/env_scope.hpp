#pragma once
// Sets environment variables for one test and restores them afterwards. Every
// variable the export reads is cleared first, so the test's own environment
// cannot leak in.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarvex::test {

class EnvScope {
 public:
  using Vars = std::vector<std::pair<std::string, const char*>>;
  // A null value unsets the variable.
  EnvScope(std::initializer_list<std::pair<std::string, const char*>> vars) : EnvScope(Vars(vars)) {}
  explicit EnvScope(const Vars& vars) {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("OTEL_", 0) == 0 || name.rfind("OTLP_", 0) == 0 || name == "TARVEX_RECORDER_DISABLE_OTLP" ||
          name == "DEPLOYMENT_ENVIRONMENT")
        names.push_back(name);
    }
    for (const auto& [n, v] : vars) names.push_back(n);
    for (const auto& n : names) {
      const char* old = std::getenv(n.c_str());
      saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(n.c_str());
    }
    for (const auto& [n, v] : vars)
      if (v) setenv(n.c_str(), v, 1);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvex::test
