// The ".env" parser on arbitrary text. Checked after each text:
// - variables that were set (with UTF-8 values) keep their values;
// - only names of the key grammar are added, with UTF-8 values;
// - the parser stops at the first line that is malformed on its own, so each
//   line before the stop applies alone and the stopping line alone does not.
// The environment is put back after every input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "telemetry.hpp"

extern char** environ;

using namespace tarvex;
using namespace tarvex::fuzz;

namespace {

// The environment every input starts from, taken once and sorted by name;
// and its entries, sorted by address. glibc's setenv replaces the entry of a
// variable it changes, so an entry not among them is a changed variable.
struct Baseline {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<const char*> entries;
};

std::vector<const char*> sorted_entries() {
  std::vector<const char*> out;
  for (char** e = environ; *e; ++e) out.push_back(*e);
  std::sort(out.begin(), out.end());
  return out;
}

Baseline& baseline() {
  static Baseline b = [] {
    Baseline b;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos)
        b.vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    std::sort(b.vars.begin(), b.vars.end());
    b.entries = sorted_entries();
    return b;
  }();
  return b;
}

const std::string* baseline_value(std::string_view name) {
  const auto& vars = baseline().vars;
  auto it = std::lower_bound(vars.begin(), vars.end(), name,
                             [](const auto& kv, std::string_view n) { return kv.first < n; });
  return it != vars.end() && it->first == name ? &it->second : nullptr;
}

// Variables whose entry is new since the baseline: name and value.
std::vector<std::pair<std::string, std::string>> changed() {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& known = baseline().entries;
  for (char** e = environ; *e; ++e) {
    if (std::binary_search(known.begin(), known.end(), static_cast<const char*>(*e))) continue;
    std::string_view entry(*e);
    auto eq = entry.find('=');
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void restore() {
  auto diff = changed();
  if (diff.empty()) return;
  for (const auto& [k, v] : diff) {
    if (const std::string* old = baseline_value(k)) setenv(k.c_str(), old->c_str(), 1);
    else unsetenv(k.c_str());
  }
  baseline().entries = sorted_entries();
}

bool is_key(std::string_view k) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (k.empty() || !start(k[0])) return false;
  for (char c : k.substr(1))
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed values that substitutions can reach and that must survive.
  setenv("FUZZ_KEPT", "kept value", 1);
  setenv("FUZZ_EMPTY", "", 1);
  setenv("FUZZ_NOT_UTF8", "\xff\xfe", 1);
  baseline();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto lines = lines_of(text);

  const std::size_t applied = apply_env_text(text);
  check(applied <= lines.size(), "no more lines applied than there are", text);
  std::size_t added = 0;
  for (const auto& [k, v] : changed()) {
    const std::string* old = baseline_value(k);
    if (old && *old == v) continue;
    check(!old || !is_valid_utf8(*old), "a variable that was set keeps its value", k);
    check(is_key(k), "only names of the key grammar are set", k);
    check(is_valid_utf8(v), "values set are UTF-8", v);
    ++added;
  }
  check(added <= applied, "at most one variable per applied line", text);
  restore();

  for (std::size_t i = 0; i < applied; ++i) {
    if (lines[i].empty()) continue;  // alone it is an empty text, which has no lines
    check(apply_env_text(lines[i]) == 1, "a line before the stop applies on its own", lines[i]);
    restore();
  }
  if (applied < lines.size()) {
    check(apply_env_text(lines[applied]) == 0, "the stopping line is malformed on its own", lines[applied]);
    restore();
  }
  return 0;
}
