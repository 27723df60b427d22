#pragma once
#include <string>
#include <string_view>

namespace tarvex {

// Replaces every invalid UTF-8 sequence with U+FFFD, one per maximal invalid
// subpart (as the Unicode standard recommends).
std::string utf8_lossy(std::string_view in);

}  // namespace tarvex
