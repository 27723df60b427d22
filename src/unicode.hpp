#pragma once
// Unicode text operations (ICU) on UTF-8 text.
#include <string>
#include <string_view>

namespace tarvex {

// The full Unicode lower-case mapping (root locale), so "İ" becomes "i̇" and
// not just ASCII letters change. Invalid UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view utf8);

}  // namespace tarvex
