#pragma once
// The line store behind the log captures: one process-wide store per capture
// type (Owner), since a sink is a plain function pointer with no state.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::test_support {

template <class Owner>
class CapturedLines {
 public:
  static std::vector<std::string> lines() {
    std::lock_guard lk(mu());
    return store();
  }
  static void clear() {
    std::lock_guard lk(mu());
    store().clear();
  }

 protected:
  static void add(std::string_view line) {
    std::lock_guard lk(mu());
    store().emplace_back(line);
  }

 private:
  // Never destroyed: threads that outlive main (the meeting monitor's) may
  // still log while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::string>& store() {
    static auto* s = new std::vector<std::string>;
    return *s;
  }
};

}  // namespace tarvex::test_support
