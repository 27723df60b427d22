#include "checkpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

using namespace tarvex;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  auto b = testkit::read_bytes(p.string());
  return {b.begin(), b.end()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one test and puts the old one back.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

}  // namespace

TEST(CheckpointFileNames, JoinsTheThreeFilesToTheFolder) {
  auto p = checkpoint_file_names("/tmp/a/b");
  EXPECT_EQ(p.folder, fs::path("/tmp/a/b"));
  EXPECT_EQ(p.metadata_path, fs::path("/tmp/a/b/metadata.json"));
  EXPECT_EQ(p.audio_path, fs::path("/tmp/a/b/audio.flac"));
  EXPECT_EQ(p.analysis_path, fs::path("/tmp/a/b/meeting_analysis.json"));
}

TEST(CheckpointMetadataText, IsPrettyJsonWithoutAFinalNewline) {
  struct Case {
    CheckpointMetadata metadata;
    std::string text;
  };
  const Case cases[] = {
      {{"abc", 42, 32}, "{\n  \"session_id\": \"abc\",\n  \"start_timestamp\": 42,\n  \"num_bands\": 32\n}"},
      {{"say \"hi\"", 0, 8}, "{\n  \"session_id\": \"say \\\"hi\\\"\",\n  \"start_timestamp\": 0,\n  \"num_bands\": 8\n}"},
      {{"C:\\x", 18446744073709551615u, 1},
       "{\n  \"session_id\": \"C:\\\\x\",\n  \"start_timestamp\": 18446744073709551615,\n  \"num_bands\": 1\n}"},
      {{"tab\there\x01", 7, 16}, "{\n  \"session_id\": \"tab\\there\\u0001\",\n  \"start_timestamp\": 7,\n  \"num_bands\": 16\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint_metadata_text(c.metadata), c.text);
}

TEST(CreateCheckpointFolder, MakesEveryMissingParentAndAcceptsAnExistingFolder) {
  testkit::TempDir dir;
  Umask mask(022);
  const fs::path nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_checkpoint_folder(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(nested), 0755u);
  testkit::write_bytes((nested / "keep").string(), {1, 2, 3});
  ASSERT_TRUE(create_checkpoint_folder(nested).has_value());
  ASSERT_TRUE(create_checkpoint_folder(nested.string() + "/").has_value());
  EXPECT_EQ(testkit::read_bytes((nested / "keep").string()).size(), 3u);
}

TEST(CreateCheckpointFolder, FailureNamesTheFolderWithTheSystemsReasonAsCause) {
  testkit::TempDir dir;
  const std::string file = dir.file("plain");
  testkit::write_bytes(file, {1});
  struct Case {
    std::string folder;
    std::string cause;
  };
  const Case cases[] = {
      {file, "File exists (os error 17)"},
      {file + "/inner/deeper", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = create_checkpoint_folder(c.folder);
    ASSERT_FALSE(r.has_value()) << c.folder;
    EXPECT_EQ(r.error().message(), "Failed to create checkpoint folder: " + c.folder);
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST(WriteCheckpointMetadata, ReplacesAnOlderLongerFile) {
  testkit::TempDir dir;
  Umask mask(022);
  const fs::path path = dir.path() / "metadata.json";
  testkit::write_bytes(path.string(), std::vector<std::uint8_t>(500, 'x'));
  CheckpointMetadata m{"s1", 42, 32};
  ASSERT_TRUE(write_checkpoint_metadata(path, m).has_value());
  EXPECT_EQ(read_text(path), checkpoint_metadata_text(m));

  const fs::path fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(write_checkpoint_metadata(fresh, m).has_value());
  EXPECT_EQ(mode_of(fresh), 0644u);
}

TEST(WriteCheckpointMetadata, OpenAndWriteFailuresNameTheFile) {
  testkit::TempDir dir;
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {dir.file("missing/metadata.json"), "No such file or directory (os error 2)"},
      {"/dev/full", "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    auto r = write_checkpoint_metadata(c.path, {"s", 1, 2});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), "Failed to write metadata file: " + c.path);
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST(AppendMeetingAnalysis, AppendsOneCompactLineEach) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "meeting_analysis.json";
  MeetingAnalysis full;
  full.title = "Weekly";
  full.id = "123";
  full.attendees = {{"Ann", true, std::nullopt}, {"Bo \"B\"", false, std::nullopt}};
  ASSERT_TRUE(append_meeting_analysis(path, MeetingAnalysis{}).has_value());
  ASSERT_TRUE(append_meeting_analysis(path, full).has_value());
  EXPECT_EQ(read_text(path),
            "{\"title\":null,\"id\":null,\"attendees\":[],\"image\":null}\n"
            "{\"title\":\"Weekly\",\"id\":\"123\",\"attendees\":[{\"name\":\"Ann\",\"is_speaking\":true,\"image\":null},"
            "{\"name\":\"Bo \\\"B\\\"\",\"is_speaking\":false,\"image\":null}],\"image\":null}\n");
}

TEST(AppendMeetingAnalysis, OpenAndWriteFailuresAreTold) {
  testkit::TempDir dir;
  const std::string missing = dir.file("gone/meeting_analysis.json");
  auto r = append_meeting_analysis(missing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to open meeting_analysis file: " + missing);
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  r = append_meeting_analysis("/dev/full", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to write to meeting_analysis file: /dev/full");
  EXPECT_EQ(r.error().debug(),
            "Failed to write to meeting_analysis file: /dev/full\n\nCaused by:\n    No space left on device (os error 28)");
}

TEST(CheckpointError, DisplayAndDebugForms) {
  auto folder = CheckpointError::folder_missing("/x/\"y\"");
  auto audio = CheckpointError::audio_missing("/x/y");
  EXPECT_EQ(folder.display(), "Checkpoint folder does not exist: /x/\"y\"");
  EXPECT_EQ(audio.display(), "audio.flac not found in checkpoint folder: /x/y");
  EXPECT_EQ(folder.debug(), "FolderMissing { folder: \"/x/\\\"y\\\"\" }");
  EXPECT_EQ(audio.debug(), "AudioMissing { folder: \"/x/y\" }");
  EXPECT_EQ(audio.debug_alternate(), "AudioMissing {\n    folder: \"/x/y\",\n}");
  EXPECT_EQ(audio.to_error().message(), audio.display());
}

TEST(PathToStringLossy, ReplacesInvalidSequences) {
  EXPECT_EQ(path_to_string_lossy("/a/b\xc3\xa9"), "/a/b\xc3\xa9");
  EXPECT_EQ(path_to_string_lossy("/a/\xff" "b"), "/a/\xef\xbf\xbd" "b");
}
