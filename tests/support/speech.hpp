#pragma once
// Speech for tests and benchmarks: espeak-ng's voice, converted by sox to mono
// float at the rate asked for.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::testkit {

// Texts and voices are fixed strings of the tests, never outside input. Without
// a speed or pitch espeak-ng uses its own. Each result is kept, since running
// the two tools costs far more than the tests that use their output.
inline std::vector<float> espeak_speech(const std::string& text, const std::string& voice, std::uint32_t rate,
                                        std::optional<int> words_per_minute = std::nullopt,
                                        std::optional<int> pitch = std::nullopt) {
  static std::mutex mu;
  static std::map<std::string, std::vector<float>> cache;
  std::string options = "-v '" + voice + "'";
  if (words_per_minute) options += " -s " + std::to_string(*words_per_minute);
  if (pitch) options += " -p " + std::to_string(*pitch);
  const std::string cmd = "espeak-ng --stdout " + options + " '" + text + "' | sox -q -t wav - -t raw -r " +
                          std::to_string(rate) + " -e floating-point -b 32 -c 1 - 2>/dev/null";
  std::lock_guard lk(mu);
  if (auto it = cache.find(cmd); it != cache.end()) return it->second;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run espeak-ng");
  std::vector<float> out;
  float buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + got);
  if (pclose(p) != 0 || out.empty()) throw std::runtime_error("espeak-ng | sox failed: " + cmd);
  cache.emplace(cmd, out);
  return out;
}

// Clean speech of `samples`: a fixed set of sentences, from the `first` on, one
// after another with `pause` silent samples after each; `speak` voices one.
template <class Speak>
std::vector<float> joined_sentences(std::size_t samples, std::size_t pause, int first, Speak speak) {
  static const char* texts[] = {
      "good morning everyone, thank you for joining the call today",
      "we will start with a short review of last quarter and then look at the plans",
      "if you have questions, please keep them until the end of the presentation",
      "the numbers for the new region look better than we expected",
      "let us move on to the next topic on the agenda",
  };
  std::vector<float> out;
  for (int i = first; out.size() < samples; ++i) {
    const std::vector<float> s = speak(std::string(texts[i % 5]));
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), pause, 0.0f);
  }
  out.resize(samples);
  return out;
}

}  // namespace tarvex::testkit
