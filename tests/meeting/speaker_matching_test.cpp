// Speaker matching: normalisation, thresholds, the assignment and its ties.
#include "meeting/speaker_matching.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "meeting/grpc_worker/config_accumulator.hpp"
#include "support/env_scope.hpp"

using namespace tarvex;

namespace {

struct MatchEnv : test_support::ScopedEnv {
  explicit MatchEnv(const Vars& vars = {}) : ScopedEnv(vars, {"SPEAKER_MATCH_"}) {}
};

TranscriptPerson person(std::string name, std::string uuid) {
  TranscriptPerson p;
  p.name = std::move(name);
  p.uuid = std::move(uuid);
  return p;
}

std::vector<std::string> cue_uuids(const std::vector<TranscriptSpeakerCue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.uuid);
  return out;
}

TEST(NormalizePersonName, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Jean-Luc  PICARD", "jean luc picard"},
      {"O'Brien", "obrien"},
      {"Anne - Marie", "anne marie"},
      {"\xC3\x89mile_Zola", "\xC3\xA9mile zola"},  // Émile_Zola
      {"(guest)", "guest"},
      {"--", ""},
      {"", ""},
      {"  \t Ann\xC2\xA0\xE3\x80\x80 Lee \n", "ann lee"},  // NBSP and ideographic space separate
      {"\xC4\xB0pek", "i\xCC\x87pek"},                     // İ lower-cases to i + combining dot
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},  // ΣΟΣ: every sigma "σ", no final "ς"
      {"R2-D2 \xE2\x85\xA0 \xC2\xBD", "r2 d2 \xE2\x85\xB0 \xC2\xBD"},  // numbers: Nd, Nl (Ⅰ lower-cases), No
      {"a\xCC\x81" "b", "ab"},  // a non-alphabetic mark is dropped, joining nothing
      {"Bob-Smith", "bob smith"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_person_name(c.in), c.out) << c.in;
}

TEST(SpeakerMatchThresholds, FromTheEnvironment) {
  struct Case {
    const char* distance;
    const char* ratio;
    std::uint64_t max_distance;
    float max_ratio;
  };
  const Case cases[] = {
      {nullptr, nullptr, 4, 0.4f},  {"+7", "0.25", 7, 0.25f}, {"7 ", "abc", 4, 0.4f},    {"-1", "3", 4, 1.0f},
      {"0", "-0.5", 0, 0.0f},       {"", "+1e-1", 4, 0.1f},   {"18446744073709551615", ".5", UINT64_MAX, 0.5f},
      {"18446744073709551616", "1e99", 4, 1.0f},               {"4", "0.4 ", 4, 0.4f},
  };
  for (const auto& c : cases) {
    MatchEnv env({{"SPEAKER_MATCH_MAX_DISTANCE", c.distance}, {"SPEAKER_MATCH_MAX_DISTANCE_RATIO", c.ratio}});
    auto t = speaker_match_thresholds_from_env();
    EXPECT_EQ(t.max_distance, c.max_distance) << (c.distance ? c.distance : "unset");
    EXPECT_EQ(t.max_distance_ratio, c.max_ratio) << (c.ratio ? c.ratio : "unset");
  }
  MatchEnv nan(MatchEnv::Vars{{"SPEAKER_MATCH_MAX_DISTANCE_RATIO", "NaN"}});
  EXPECT_TRUE(std::isnan(speaker_match_thresholds_from_env().max_distance_ratio));
}

TEST(Levenshtein, CountsCodePoints) {
  EXPECT_EQ(levenshtein_distance("ana", "anna"), 1u);
  EXPECT_EQ(levenshtein_distance("al", "ed"), 2u);
  EXPECT_EQ(levenshtein_distance("\xC3\xA9mile", "emile"), 1u);  // one code point, two bytes
  EXPECT_EQ(levenshtein_distance("", "abc"), 3u);
}

TEST(MatchSpeakerNames, ThresholdsTable) {
  struct Case {
    const char* seen;
    const char* person;
    std::uint64_t max_distance;
    float ratio;
    bool matched;
  };
  const Case cases[] = {
      {"ana", "anna", 4, 0.4f, true},     // threshold ceil(0.4 * 4) = 2, distance 1
      {"al", "ed", 4, 0.4f, false},       // threshold 1, distance 2
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopvwxyz", 4, 1.0f, false},  // distance 5 > the cap of 4
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrstv", 4, 1.0f, true},
      {"ann", "ann", 0, 0.4f, true},      // only equal names with a cap of 0
      {"anna", "ann", 0, 0.4f, false},
      {"anna", "ann", 1, 0.0f, true},     // the threshold is at least 1
      {"annabel", "anabe", 4, 0.0f, false},
      {"Bob-Smith", "bob smith", 0, 0.0f, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::vector<double>> seen{{normalize_person_name(c.seen), {2.5}}};
    auto cues = match_speaker_names({person(c.person, "p1")}, seen, {c.max_distance, c.ratio});
    EXPECT_EQ(!cues.empty(), c.matched) << c.seen << " / " << c.person;
  }
}

TEST(MatchSpeakerNames, TiesGoToTheFirstNameAndEachPersonIsTakenOnce) {
  // Both one edit from "ann": equal totals, and the name that sorts first wins.
  std::map<std::string, std::vector<double>> seen{{"anm", {1.0}}, {"ant", {2.0, 3.0}}};
  auto cues = match_speaker_names({person("Ann", "p-ann")}, seen, {});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].uuid, "p-ann");
  EXPECT_EQ(cues[0].timestamps, std::vector<double>{1.0});

  // A name close to two people goes to the cheaper; the assignment is global.
  seen = {{"jon", {1.0}}, {"john", {2.0}}};
  cues = match_speaker_names({person("John", "p-john"), person("Jon", "p-jon")}, seen, {});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].uuid, "p-john");  // rows in name order: "john" first
  EXPECT_EQ(cues[1].uuid, "p-jon");

  // People whose name normalises to nothing are never matched.
  EXPECT_TRUE(match_speaker_names({person("--", "p-empty")}, {{"ann", {1.0}}}, {}).empty());
  EXPECT_TRUE(match_speaker_names({person("Ann", "p")}, {}, {}).empty());
}

TEST(MatchSpeakerNames, LargeCapStillPrefersAPairToNone) {
  std::map<std::string, std::vector<double>> seen{{"zed", {1.0}}};
  auto cues = match_speaker_names({person("Ann", "p")}, seen, {UINT64_MAX, 1.0f});
  EXPECT_EQ(cue_uuids(cues), std::vector<std::string>{"p"});
}

ConfigAccumulator accumulator() {
  MatchEnv env;
  return config_accumulator_from_env();
}

TEST(ConfigAccumulator, SightingsAndMatching) {
  auto a = accumulator();
  // No people: the sightings are kept, the cues stay absent.
  apply_config_message(a, MeetingWorkerSpeakingAttendees{{"Bob-Smith", "bob smith", "--"}, 4.0});
  EXPECT_EQ(a.speaking_times.size(), 1u);
  EXPECT_EQ(a.speaking_times.at("bob smith"), (std::vector<double>{4.0, 4.0}));
  EXPECT_FALSE(a.speaker_cues);
  EXPECT_FALSE(build_config_stream(a));

  // People: matching runs at once.
  apply_config_message(a, MeetingWorkerConfigUpdate{std::vector{person("Bob Smith", "p-bob")}, std::nullopt});
  ASSERT_TRUE(a.speaker_cues);
  EXPECT_EQ(cue_uuids(*a.speaker_cues), std::vector<std::string>{"p-bob"});

  // The host's cues win over the matching of the same update.
  std::vector<TranscriptSpeakerCue> given{{"p-host", {7.0, 8.0}}};
  apply_config_message(a, MeetingWorkerConfigUpdate{std::vector{person("Bob Smith", "p-bob")}, given});
  EXPECT_EQ(*a.speaker_cues, given);
  auto stream = build_config_stream(a);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->speaker_cues_size(), 1);
  EXPECT_EQ(stream->speaker_cues(0).uuid(), "p-host");
  EXPECT_EQ(stream->speaker_cues(0).timestamps_size(), 2);
}

TEST(ConfigAccumulator, PeopleWithoutSightingsGiveAnEmptyListAndEmptyCuesStream) {
  auto a = accumulator();
  apply_config_message(a, MeetingWorkerConfigUpdate{std::vector{person("Ann", "p")}, std::nullopt});
  ASSERT_TRUE(a.speaker_cues);
  EXPECT_TRUE(a.speaker_cues->empty());

  auto b = accumulator();
  apply_config_message(b, MeetingWorkerConfigUpdate{std::nullopt, std::vector<TranscriptSpeakerCue>{}});
  auto stream = build_config_stream(b);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->speaker_cues_size(), 0);
  // An empty name still runs the matching (and the cues stay).
  apply_config_message(b, MeetingWorkerSpeakingAttendees{{"--"}, 1.0});
  EXPECT_TRUE(b.speaking_times.empty());
  EXPECT_TRUE(build_config_stream(b));
}

TEST(ConfigAccumulator, KeepsTheLast2000Sightings) {
  auto a = accumulator();
  for (int i = 0; i < 2001; ++i) apply_config_message(a, MeetingWorkerSpeakingAttendees{{"Ann"}, double(i)});
  const auto& times = a.speaking_times.at("ann");
  ASSERT_EQ(times.size(), MAX_SPEAKING_TIMES);
  EXPECT_EQ(times.front(), 1.0);
  EXPECT_EQ(times.back(), 2000.0);
}

}  // namespace
