#pragma once
// Track pairs the delay estimate is measured and checked on, at the three
// lengths the detector analyses (16384, 24576 and 32768 samples): speech
// played back into the microphone at several lags, and tracks with no echo.
#include <string>
#include <vector>

#include "sync/syncer_support.hpp"

namespace tarvex::testing {

struct EchoDelayCase {
  std::string name;
  std::vector<float> mic, sys;  // 16 kHz, equal lengths
};

inline std::vector<float> newest(const std::vector<float>& x, std::size_t n) {
  return std::vector<float>(x.end() - static_cast<std::ptrdiff_t>(n), x.end());
}

inline const std::vector<EchoDelayCase>& echo_delay_cases() {
  static const std::vector<EchoDelayCase> cases = [] {
    const auto speech = with_noise(speech_passage_at(16000, 2.5), 0.0, 1);
    std::vector<EchoDelayCase> out;
    for (std::size_t m : {32768u, 24576u, 16384u}) {
      const std::string len = std::to_string(m);
      // The syncer bench's tracks: the microphone hears the system audio at
      // lag 0 with a little noise of its own.
      out.push_back({"echo_at_0/" + len, newest(with_noise(speech, -30.0, 2), m), newest(speech, m)});
    }
    out.push_back({"mic_lags_80/32768", newest(with_noise(delay_by(speech, 80), -20.0, 3), 32768), newest(speech, 32768)});
    out.push_back({"mic_leads_2000/32768", newest(speech, 32768), newest(with_noise(delay_by(speech, 2000), -20.0, 4), 32768)});
    // The echo under the near end's own noise at the same level.
    out.push_back({"faint_echo_at_300/32768", newest(with_noise(delay_by(speech, 300), 0.0, 5), 32768),
                   newest(speech, 32768)});
    // Beyond the largest delay accepted as an echo.
    out.push_back({"mic_lags_9000/32768", newest(with_noise(delay_by(speech, 9000), -20.0, 6), 32768),
                   newest(speech, 32768)});
    // Room noise in the microphone, speech on the system track: no echo.
    out.push_back({"no_echo/32768", gaussian_noise(32768, 7, 0.02), newest(speech, 32768)});
    return out;
  }();
  return cases;
}

}  // namespace tarvex::testing
