// The ".env" loader and environment helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "os_io.hpp"
#include "telemetry.hpp"

namespace tarvex {
namespace {

// Length of the Unicode white-space character at s[i], or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n = unicode_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = skip_space(s, 0);
  s.remove_prefix(b);
  // Trailing: scan forward, remembering where the last non-space ended.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    std::size_t n = unicode_space_at(s, i);
    if (n) {
      i += n;
    } else {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::optional<std::string> env_utf8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

namespace {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct EnvLineParser {
  std::string_view s;
  const std::map<std::string, std::string>& file_values;
  std::size_t i = 0;

  std::string substitute(const std::string& name) {
    if (auto v = env_utf8(name)) return *v;
    if (auto it = file_values.find(name); it != file_values.end()) return it->second;
    return {};
  }

  std::optional<std::string> read_key() {
    if (i >= s.size() || !is_key_start(s[i])) return std::nullopt;
    std::size_t b = i;
    while (i < s.size() && is_key_char(s[i])) ++i;
    return std::string(s.substr(b, i - b));
  }

  // Outcome: nullopt = malformed; an empty key = nothing to apply.
  std::optional<std::pair<std::string, std::string>> parse() {
    i = skip_space(s, 0);
    if (i >= s.size() || s[i] == '#') return std::pair<std::string, std::string>{};
    auto key = read_key();
    if (!key) return std::nullopt;
    i = skip_space(s, i);
    if (*key == "export" && (i >= s.size() || s[i] != '=')) {
      key = read_key();
      if (!key) return std::nullopt;
      i = skip_space(s, i);
    }
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    i = skip_space(s, i);
    if (i >= s.size() || s[i] == '#') return std::pair{*key, std::string()};
    auto value = read_value();
    if (!value) return std::nullopt;
    if (value->find('\0') != std::string::npos || key->find('\0') != std::string::npos) return std::nullopt;
    return std::pair{*key, *value};
  }

  // Reads one escaped character after a backslash (i points past the backslash).
  bool read_escape(std::string& out) {
    if (i >= s.size()) return false;
    char c = s[i++];
    switch (c) {
      case '\\': case '\'': case '"': case '$': case ' ': out += c; return true;
      case 'n': out += '\n'; return true;
      default: return false;
    }
  }

  // i points at '$'. Returns false for an unclosed braced form.
  bool read_substitution(std::string& out) {
    ++i;
    if (i < s.size() && s[i] == '{') {
      auto close = s.find('}', i + 1);
      if (close == std::string_view::npos) return false;
      out += substitute(std::string(s.substr(i + 1, close - i - 1)));
      i = close + 1;
      return true;
    }
    std::size_t b = i;
    while (i < s.size() && is_alnum(s[i])) ++i;
    out += substitute(std::string(s.substr(b, i - b)));
    return true;
  }

  std::optional<std::string> read_value() {
    std::string out;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t') {
        // Unquoted white space ends the value; only a comment may follow.
        std::size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j < s.size() && s[j] != '#') return std::nullopt;
        return out;
      }
      if (c == '\'') {
        auto close = s.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        out += s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (c == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char d = s[i];
          if (d == '"') {
            ++i;
            closed = true;
            break;
          }
          if (d == '\\') {
            ++i;
            if (!read_escape(out)) return std::nullopt;
          } else if (d == '$') {
            if (!read_substitution(out)) return std::nullopt;
          } else {
            out += d;
            ++i;
          }
        }
        if (!closed) return std::nullopt;
      } else if (c == '\\') {
        ++i;
        if (!read_escape(out)) return std::nullopt;
      } else if (c == '$') {
        if (!read_substitution(out)) return std::nullopt;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::size_t apply_env_text(std::string_view text) {
  std::map<std::string, std::string> file_values;
  std::size_t applied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) break;
    EnvLineParser p{line, file_values};
    auto kv = p.parse();
    if (!kv) break;
    if (!kv->first.empty()) {
      if (!env_utf8(kv->first)) setenv(kv->first.c_str(), kv->second.c_str(), 1);
      file_values[kv->first] = kv->second;
    }
    ++applied;
  }
  return applied;
}

std::string find_env_file(const std::string& start_dir) {
  std::string dir = start_dir;
  for (;;) {
    std::string candidate = (dir == "/" ? std::string() : dir) + "/.env";
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return {};
    }
    if (dir == "/" || dir.empty()) return {};
    auto slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

void load_env_file() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return;
  std::string path = find_env_file(buf);
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  const bool failed = read_all(fd, text) != 0;
  ::close(fd);
  // A read error keeps the whole lines read before it.
  if (failed) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  apply_env_text(text);
}

std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  auto t = trim_unicode(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace tarvex
