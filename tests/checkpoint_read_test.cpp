// Reading a checkpoint folder back: lookups, the FLAC header check and the
// two JSON readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "checkpoint.hpp"
#include "support/files.hpp"
#include "support/flac.hpp"
#include "support/log_capture.hpp"

using namespace tarvex;
using namespace tarvex::testkit;
using ::testing::ElementsAre;

namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::int32_t> frames(std::size_t n, unsigned channels) {
  std::vector<std::int32_t> out(n * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(i % 200) - 100;
  return out;
}

}  // namespace

TEST(CheckpointRead, MissingFolderOrAudioIsATypedErrorThatSurvivesContext) {
  TempDir dir;
  const std::string folder = dir.file("cp");
  struct Case {
    const char* name;
    bool make_folder;
    CheckpointError::Kind kind;
    std::string text;
  } cases[] = {
      {"no folder", false, CheckpointError::Kind::FolderMissing, "Checkpoint folder does not exist: " + folder},
      {"no audio.flac", true, CheckpointError::Kind::AudioMissing,
       "audio.flac not found in checkpoint folder: " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make_folder) std::filesystem::create_directory(folder);
    auto r = check_checkpoint_folder(checkpoint_file_names(folder));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    const Error wrapped = r.error().context("outer").context("outermost");
    const CheckpointError* typed = wrapped.find_typed<CheckpointError>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->kind(), c.kind);
    EXPECT_EQ(typed->folder().string(), folder);
    EXPECT_EQ(typed->display(), c.text);
  }
  EXPECT_EQ(Error("Checkpoint folder does not exist: x").find_typed<CheckpointError>(), nullptr)
      << "the same text without the typed value is not a checkpoint error";

  worker_encode(dir.file("cp/audio.flac"), frames(100, 2));
  EXPECT_TRUE(check_checkpoint_folder(checkpoint_file_names(folder)));
}

TEST(CheckpointRead, FlacHeaderCheck) {
  TempDir dir;
  const std::string text_file = dir.file("text.flac");
  write_text(text_file, "this is not a FLAC stream, only some text\n");
  write_text(dir.file("empty.flac"), "");
  worker_encode(dir.file("mono.flac"), frames(3000, 1), 1);
  worker_encode(dir.file("good.flac"), frames(3000, 2));
  worker_encode(dir.file("no-samples.flac"), {});
  flac_tool_encode(dir.file("44k.flac"), frames(3000, 2), 2, 44100, 16);
  flac_tool_encode(dir.file("24bit.flac"), frames(3000, 2), 2, 16000, 24);

  struct Case {
    std::string file;
    std::string error;  // empty: passes
    std::string cause;  // first cause, when it matters
    std::string warning;
  } cases[] = {
      {"missing.flac", "Failed to open audio.flac file: " + dir.file("missing.flac"),
       "No such file or directory (os error 2)", ""},
      {"text.flac", "Invalid FLAC file format: " + text_file, "", ""},
      {"empty.flac", "Invalid FLAC file format: " + dir.file("empty.flac"), "", ""},
      {"mono.flac", "Invalid FLAC file: expected 2 channels (stereo), found 1 channels", "", ""},
      {"good.flac", "", "", ""},
      {"no-samples.flac", "", "", ""},
      {"44k.flac", "", "", "FLAC file has unexpected sample rate: 44100 Hz (expected 16000 Hz)"},
      {"24bit.flac", "", "", "FLAC file has unexpected bits per sample: 24 (expected 16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture logs;
    auto r = validate_checkpoint_audio(dir.file(c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->channels, 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      if (!c.cause.empty()) {
        EXPECT_THAT(r.error().causes(), ElementsAre(c.cause));
      }
      if (c.error.starts_with("Invalid FLAC file format")) {
        EXPECT_EQ(r.error().causes().size(), 1u);
      }
    }
    EXPECT_EQ(LogCapture::records("FLAC file has unexpected").size(), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_EQ(LogCapture::count("WARN tarvex_recorder::checkpoint: " + c.warning), 1u);
    }
  }
}

TEST(CheckpointRead, MetadataReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // without the position; empty: parses to {"s1", 42, 4}
  } cases[] = {
      {"{\n  \"session_id\": \"s1\",\n  \"start_timestamp\": 42,\n  \"num_bands\": 4\n}", ""},
      {R"(["s1", 42, 4])", ""},
      {R"({"num_bands":4,"other":[1,{"a":null}],"session_id":"s1","start_timestamp":42})", ""},
      {"  {\"session_id\":\"s1\",\"start_timestamp\":42,\"num_bands\":4}\n\n", ""},
      {R"({"session_id":"s1","num_bands":4})", "missing field `start_timestamp`"},
      {R"({"session_id":"s1","start_timestamp":42,"num_bands":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":"s1","start_timestamp":4.5,"num_bands":4})",
       "invalid type: floating point `4.5`, expected u64"},
      {R"({"session_id":"s1","session_id":"s2","start_timestamp":42,"num_bands":4})", "duplicate field `session_id`"},
      {R"({"session_id":"s1","start_timestamp":42,"num_bands":4} x)", "trailing characters"},
      {R"({"session_id":"s1","start_timestamp":42,"num_bands":4}{})", "trailing characters"},
      {R"(["s1", 42])", "invalid length 2, expected struct CheckpointMetadata with 3 elements"},
      {R"("s1")", "invalid type: string \"s1\", expected struct CheckpointMetadata"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_checkpoint_metadata(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, (CheckpointMetadata{"s1", 42, 4}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(CheckpointRead, LoadingMetadataNamesTheFileOrTheParseFailure) {
  TempDir dir;
  auto missing = load_checkpoint_metadata(dir.file("metadata.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read metadata file: " + dir.file("metadata.json"));
  EXPECT_THAT(missing.error().causes(), ElementsAre("No such file or directory (os error 2)"));

  auto folder = load_checkpoint_metadata(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Failed to read metadata file: " + dir.path().string());

  write_text(dir.file("metadata.json"), R"({"session_id":"s1","start_timestamp":42})");
  auto bad = load_checkpoint_metadata(dir.file("metadata.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to deserialize checkpoint metadata");
  EXPECT_THAT(bad.error().causes(), ElementsAre("missing field `num_bands` at line 1 column 40"));

  write_text(dir.file("metadata.json"), R"({"session_id":"s\"1","start_timestamp":18446744073709551615,"num_bands":32})");
  auto good = load_checkpoint_metadata(dir.file("metadata.json"));
  ASSERT_TRUE(good) << good.error().debug();
  EXPECT_EQ(*good, (CheckpointMetadata{"s\"1", 18446744073709551615ull, 32}));
}

TEST(CheckpointRead, SplitJsonLines) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\n  \t\r\n\nb\r", {"a", "b\r"}},  // a lone "\r" at the very end stays
      {" a \n\xc2\xa0\n", {" a "}},          // taken as written; Unicode space only is blank
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_json_lines(c.text), c.lines);
  }
}

TEST(CheckpointRead, MeetingAnalysisReadingRules) {
  const MeetingAnalysis full{"Weekly", "abc-defg-hij",
                             {{"Ann", true, std::nullopt}, {"Bo", false, "data:image/jpeg;base64,AA=="}},
                             std::nullopt};
  const MeetingAnalysis empty{};
  struct Case {
    std::string text;
    std::optional<MeetingAnalysis> expected;
    std::string error;
  } cases[] = {
      {R"({"title":"Weekly","id":"abc-defg-hij","attendees":[{"name":"Ann","is_speaking":true,"image":null},)"
       R"({"name":"Bo","is_speaking":false,"image":"data:image/jpeg;base64,AA=="}],"image":null})",
       full, ""},
      {R"(["Weekly","abc-defg-hij",[["Ann",true],["Bo",false,"data:image/jpeg;base64,AA=="]]])", full, ""},
      {R"({"attendees":[],"extra":{"deep":[1,2,3]}})", empty, ""},
      {R"({"title":null,"id":null,"attendees":[],"image":null})", empty, ""},
      {R"({"title":"t"})", std::nullopt, "missing field `attendees`"},
      {R"({"attendees":[{"name":"Ann"}]})", std::nullopt, "missing field `is_speaking`"},
      {R"({"attendees":[],"attendees":[]})", std::nullopt, "duplicate field `attendees`"},
      {R"({"attendees":[{"name":"A","name":"B","is_speaking":true}]})", std::nullopt, "duplicate field `name`"},
      {R"({"attendees":[]} trailing)", std::nullopt, "trailing characters"},
      {R"({"attendees":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"(["t"])", std::nullopt, "invalid length 1, expected struct MeetingAnalysis with 4 elements"},
      {R"({"attendees":[5]})", std::nullopt, "invalid type: integer `5`, expected struct MeetingAttendee"},
      {"not json", std::nullopt, "expected ident"},
      {"{not json", std::nullopt, "key must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_meeting_analysis(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}
