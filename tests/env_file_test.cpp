#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "telemetry.hpp"

using namespace tarvex;

namespace {
struct EnvGuard {
  std::vector<std::string> names;
  ~EnvGuard() {
    for (const auto& n : names) unsetenv(n.c_str());
  }
};
std::optional<std::string> get(const char* n) {
  const char* v = std::getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

TEST(EnvFile, LineGrammarTable) {
  struct Case {
    std::string line;
    std::optional<std::string> value;  // nullopt: malformed (loading stops)
  };
  setenv("TVXSUB", "sub", 1);
  const std::vector<Case> cases = {
      {"TVX_V=plain", "plain"},
      {"  TVX_V = spaced", "spaced"},
      {"TVX_V=", ""},
      {"TVX_V=   # only a comment", ""},
      {"TVX_V=value # comment", "value"},
      {"TVX_V=value#hash", "value#hash"},
      {"TVX_V=two words", std::nullopt},
      {"TVX_V='single $TVXSUB \\n'", "single $TVXSUB \\n"},
      {"TVX_V=\"dq $TVXSUB x\\\"y\\n\"", "dq sub x\"y\n"},
      {"TVX_V=\"unclosed", std::nullopt},
      {"TVX_V='unclosed", std::nullopt},
      {"TVX_V=a\\ b", "a b"},
      {"TVX_V=a\\q", std::nullopt},
      {"TVX_V=${TVXSUB}x", "subx"},
      {"TVX_V=${TVXSUB", std::nullopt},
      {"TVX_V=$TVXSUB/path", "sub/path"},
      {"TVX_V=$TVXSUB", "sub"},
      {"TVX_V=$TVXMISSING", ""},
      {"TVX_V=$TVXSUB_tail", "sub_tail"},
      {"TVX_V=a'b c'\"d\"", "ab cd"},
      {"export TVX_V=exported", "exported"},
      {"1BAD=x", std::nullopt},
      {"TVX_V x", std::nullopt},
  };
  for (const auto& c : cases) {
    unsetenv("TVX_V");
    std::size_t applied = apply_env_text(c.line);
    if (c.value) {
      EXPECT_EQ(applied, 1u) << c.line;
      EXPECT_EQ(get("TVX_V"), c.value) << c.line;
    } else {
      EXPECT_EQ(applied, 0u) << c.line;
      EXPECT_EQ(get("TVX_V"), std::nullopt) << c.line;
    }
  }
  unsetenv("TVX_V");
  unsetenv("TVXSUB");
}

TEST(EnvFile, FileLevelRules) {
  EnvGuard g{{"TVXA", "TVX_B", "TVX_C", "TVX_D", "TVX_KEEP", "export", "TVX_AB"}};
  setenv("TVX_KEEP", "parent", 1);
  // Parent wins; earlier lines feed later substitutions; "_" ends a bare name;
  // CRLF endings; the third line is malformed, so the fourth is not applied.
  std::string text =
      "TVXA=one\r\n"
      "TVX_KEEP=file\r\n"
      "TVX_B=$TVXA_x\r\n"
      "TVX_C=bad value\r\n"
      "TVX_D=never\r\n";
  EXPECT_EQ(apply_env_text(text), 3u);
  EXPECT_EQ(get("TVXA"), "one");
  EXPECT_EQ(get("TVX_KEEP"), "parent");
  EXPECT_EQ(get("TVX_B"), "one_x");
  EXPECT_EQ(get("TVX_C"), std::nullopt);
  EXPECT_EQ(get("TVX_D"), std::nullopt);

  EXPECT_EQ(apply_env_text("TVX_AB=x\nTVX_B2=${TVX_AB}y\nexport = e\n"), 3u);
  EXPECT_EQ(get("export"), "e");
  unsetenv("TVX_B2");
}

TEST(EnvFile, SearchSkipsDirectoryNamedDotEnvAndUsesParent) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("tvx-env-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "child" / ".env");
  std::ofstream(root / ".env") << "X=1\n";
  EXPECT_EQ(find_env_file((root / "child").string()), (root / ".env").string());
  fs::remove(root / ".env");
  // No file up to the root (assuming none above the temp directory).
  auto found = find_env_file((root / "child").string());
  EXPECT_TRUE(found.empty() || found.find(root.string()) == std::string::npos);
  fs::remove_all(root);
}

TEST(EnvFile, EnvTrimmed) {
  EnvGuard g{{"TVX_T"}};
  setenv("TVX_T", "  \t yes \xe2\x80\x83", 1);  // trailing EM SPACE
  EXPECT_EQ(env_trimmed("TVX_T"), "yes");
  setenv("TVX_T", "   ", 1);
  EXPECT_EQ(env_trimmed("TVX_T"), std::nullopt);
  setenv("TVX_T", "\xff", 1);
  EXPECT_EQ(env_trimmed("TVX_T"), std::nullopt);
  unsetenv("TVX_T");
  EXPECT_EQ(env_trimmed("TVX_T"), std::nullopt);
}
