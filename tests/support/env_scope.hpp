#pragma once
// Sets environment variables for one test and restores them afterwards. The
// variables the code under test reads are cleared first, so the test's own
// environment cannot leak in.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tarvex::test_support {

class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, const char*>>;
  // A null value unsets the variable. A name in `cleared` ending in '_' clears
  // every variable with that prefix, any other clears that variable.
  ScopedEnv(const Vars& vars, const std::vector<std::string_view>& cleared) {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      for (auto c : cleared) {
        if (c.ends_with('_') ? name.starts_with(c) : name == c) {
          names.push_back(name);
          break;
        }
      }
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
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvex::test_support
