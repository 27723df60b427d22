// The log filter directive parser on arbitrary text. Checked for each text:
// - it reads comma-separated pieces independently: each non-empty piece gives
//   exactly one directive or one "ignoring `<piece>`: <reason>" line with one
//   of the two fixed reasons, and the whole text gives them in piece order;
// - the directives, written back as "target=level", parse to the same list;
// - for any target, a level that passes lets every more severe level pass.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "logging.hpp"

using namespace tarvex;
using namespace tarvex::fuzz;
using log::Directive;
using log::Level;

namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kInvalidLevel =
    "invalid level filter: error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

bool same(const std::vector<Directive>& a, const std::vector<Directive>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].target != b[i].target || a[i].level != b[i].level || a[i].off != b[i].off) return false;
  return true;
}

const char* level_name(const Directive& d) {
  if (d.off) return "off";
  switch (d.level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "?";
}

std::string render(const std::vector<Directive>& ds) {
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) out += d.target + "=";
    out += level_name(d);
  }
  return out;
}

constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

void check_monotonic(const std::vector<Directive>& ds, std::string_view target) {
  bool passed_more_verbose = false;
  for (auto it = std::rbegin(kLevels); it != std::rend(kLevels); ++it) {
    bool allows = log::filter_allows(ds, *it, target);
    check(allows || !passed_more_verbose, "a more severe level passes wherever a less severe one does", target);
    passed_more_verbose = passed_more_verbose || allows;
  }
  if (ds.empty())
    for (Level l : kLevels) check(log::filter_allows(ds, l, target) == (l == Level::Error), "fallback is ERROR");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto parsed = log::parse_filter(text);

  std::vector<Directive> directives;
  std::vector<std::string> ignored;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    auto one = log::parse_filter(piece);
    check(one.directives.size() + one.ignored.size() == 1, "a piece gives one directive or one ignored line", piece);
    for (const auto& d : one.directives) {
      for (char c : d.target)
        check(c != ',' && c != '=' && c != ' ' && c != '\t' && c != '\n' && c != '"',
              "a directive target holds no separator", d.target);
      directives.push_back(d);
    }
    for (const auto& line : one.ignored) {
      const std::string head = "ignoring `" + std::string(piece) + "`: ";
      check(starts_with(line, head), "an ignored line names its piece", line);
      std::string_view reason = std::string_view(line).substr(head.size());
      check(reason == kInvalidDirective || reason == kInvalidLevel, "an ignored line gives a fixed reason", line);
      ignored.push_back(line);
    }
  }
  check(same(parsed.directives, directives), "the text's directives are its pieces' directives", text);
  check(parsed.ignored == ignored, "the text's ignored lines are its pieces' ignored lines", text);

  const std::string written = render(parsed.directives);
  const auto reparsed = log::parse_filter(written);
  check(reparsed.ignored.empty() && same(reparsed.directives, parsed.directives),
        "directives written back parse to themselves", written);

  check_monotonic(parsed.directives, "");
  check_monotonic(parsed.directives, "tarvex_recorder::rpc::server");
  check_monotonic(parsed.directives, text);
  // The targets of the first few directives (each check walks the whole list).
  for (std::size_t i = 0; i < parsed.directives.size() && i < 4; ++i) {
    const auto& d = parsed.directives[i];
    check_monotonic(parsed.directives, d.target);
    check_monotonic(parsed.directives, d.target + "::inner");
    if (!d.target.empty())
      check_monotonic(parsed.directives, std::string_view(d.target).substr(0, d.target.size() - 1));
  }
  return 0;
}
