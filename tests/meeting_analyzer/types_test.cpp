#include "meeting_analyzer/types.hpp"

#include <gtest/gtest.h>

using namespace tarvex;

namespace {

MeetingAnalysis two_attendees() {
  return MeetingAnalysis{"Weekly \"sync\"", std::nullopt,
                         {{"Ann Lee", true, "data:image/jpeg;base64,AAAA"}, {"Bo\nKim", false, std::nullopt}},
                         std::string("data:image/jpeg;base64,QUJD")};
}

}  // namespace

TEST(MeetingAnalysisForms, JsonKeepsKeyOrderAndWritesAbsentValuesAsNull) {
  EXPECT_EQ(meeting_analysis_json(MeetingAnalysis{}), R"({"title":null,"id":null,"attendees":[],"image":null})");
  EXPECT_EQ(meeting_analysis_json(two_attendees()),
            R"({"title":"Weekly \"sync\"","id":null,"attendees":[)"
            R"({"name":"Ann Lee","is_speaking":true,"image":"data:image/jpeg;base64,AAAA"},)"
            R"({"name":"Bo\nKim","is_speaking":false,"image":null}],"image":"data:image/jpeg;base64,QUJD"})");
  // A picture that failed to encode is the empty text, not null.
  MeetingAnalysis failed_image{"T", "abc-defg-hij", {}, std::string()};
  EXPECT_EQ(meeting_analysis_json(failed_image), R"({"title":"T","id":"abc-defg-hij","attendees":[],"image":""})");
}

TEST(MeetingAnalysisForms, LogTextQuotesNamesAndShowsOnlyImageLengths) {
  EXPECT_EQ(meeting_analysis_text(two_attendees()),
            "MeetingAnalysis { title: Some(\"Weekly \\\"sync\\\"\"), id: None, attendees: ["
            "MeetingAttendee { name: \"Ann Lee\", is_speaking: true, image_size: 27 }, "
            "MeetingAttendee { name: \"Bo\\nKim\", is_speaking: false, image_size: 0 }], image_size: 27 }");
  EXPECT_EQ(meeting_analysis_text(MeetingAnalysis{}),
            "MeetingAnalysis { title: None, id: None, attendees: [], image_size: 0 }");
}

TEST(MeetingAnalysisForms, OptionalApplicationText) {
  EXPECT_EQ(optional_meeting_app_text(std::nullopt), "None");
  EXPECT_EQ(optional_meeting_app_text(MeetingApp::Zoom), "Some(Zoom)");
  EXPECT_EQ(optional_meeting_app_text(MeetingApp::GoogleMeet), "Some(GoogleMeet)");
}
