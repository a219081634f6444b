#include "draft/artists.h"

#include <gtest/gtest.h>

#include "case_names.h"

namespace gadri::draft {
namespace {

Json J(const char* text) {
    return parse_json(text);
}

// The eleven keys in order; only the first three vary in these cases.
Json singer(const std::string& name, const std::string& id, const Json& pic = "") {
    Json v = Json::object();
    v["singer_name"] = name;
    v["singer_id"] = id;
    v["singer_pic"] = pic;
    for (const char* key :
         {"qq_music_homepage", "wangyi_homepage", "douyin_homepage", "qishui_homepage",
          "kugou_homepage", "qq_music_fans", "kugou_fans", "douyin_fans"})
        v[key] = nullptr;
    return v;
}

struct ValueCase {
    const char* what;
    const char* record;
    Json expected;  // singer_value("N", record)
};

class SingerValueOf : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SingerValueOf, NormalisesTheRecord) {
    EXPECT_EQ(json_text(singer_value("N", J(GetParam().record))), json_text(GetParam().expected))
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingerValueOf,
    ::testing::Values(
        ValueCase{"integer id as text, extra keys dropped",
                  R"({"requested_name": "X", "singer_name": "Other", "singer_id": 42, "area": 1})",
                  singer("N", "42")},
        ValueCase{"camel-case record",
                  R"({"singerName": "A", "tmeSingerId": "7", "singerPic": "p"})",
                  singer("N", "7", "p")},
        ValueCase{"zero or empty singer_id falls back to tmeSingerId",
                  R"({"singer_id": 0, "tmeSingerId": 123, "singer_pic": "", "singerPic": "q"})",
                  singer("N", "123", "q")},
        ValueCase{"both ids empty give empty text",
                  R"({"singer_id": "", "tmeSingerId": null, "singer_pic": null})", singer("N", "")},
        ValueCase{"an id's text is not trimmed, text 0 is an id", R"({"singer_id": " 0 "})",
                  singer("N", " 0 ")},
        ValueCase{"the picture keeps its JSON type", R"({"singer_id": "1", "singer_pic": 5})",
                  singer("N", "1", 5)}),
    NamedBy<&ValueCase::what>{});

TEST(SingerValueOf, CopiesThePlatformKeysAsTheyStand) {
    Json v = singer_value("N", J(R"({"qq_music_fans": 12, "douyin_homepage": "", "kugou_fans": [1],
                                     "qqMusicFans": 99})"));
    EXPECT_EQ(v.at("qq_music_fans"), 12);
    EXPECT_EQ(v.at("douyin_homepage"), "");
    EXPECT_EQ(v.at("kugou_fans"), J("[1]"));
    EXPECT_TRUE(v.at("wangyi_homepage").is_null());
    EXPECT_EQ(v.size(), 11u);
}

TEST(SingerRecordName, TakesTheFirstNameThatHoldsAValueTrimmed) {
    EXPECT_EQ(singer_record_name(J(R"({"singer_name": " A\u3000", "singerName": "B"})")), "A");
    EXPECT_EQ(singer_record_name(J(R"({"singer_name": "", "singerName": " B "})")), "B");
    EXPECT_EQ(singer_record_name(J(R"({"singer_name": null, "singerName": 0, "name": "C"})")), "C");
    EXPECT_EQ(singer_record_name(J(R"({"name": 77})")), "77");
    EXPECT_EQ(singer_record_name(J(R"({"id": 1})")), "");
}

struct ReplyCase {
    const char* what;
    const char* reply;
    std::vector<std::pair<std::string, std::string>> candidates;  // (name, id)
};

class CandidatesOfReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CandidatesOfReply, KeepsEveryRecordWithAnIdInOrder) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Json& c : singer_candidates_from_reply(J(GetParam().reply)))
        got.emplace_back(c.at("singer_name"), c.at("singer_id"));
    EXPECT_EQ(got, GetParam().candidates) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CandidatesOfReply,
    ::testing::Values(
        ReplyCase{"namesakes stay, in the service's order",
                  R"({"code": 0, "data": {"list": [{"singer_name": "A", "singer_id": 2},
                                                   {"singer_name": "A", "singer_id": 1}]}})",
                  {{"A", "2"}, {"A", "1"}}},
        ReplyCase{"records without an id are dropped",
                  R"({"data": {"list": [{"singer_name": "A"}, {"singer_name": "B", "singer_id": 0,
                      "tmeSingerId": ""}, {"singerName": " C ", "tmeSingerId": 123}]}})",
                  {{"C", "123"}}},
        ReplyCase{"records nested in data.data",
                  R"({"data": {"data": [{"singer_name": "A", "singer_id": "9"}]}})",
                  {{"A", "9"}}},
        ReplyCase{"an empty list falls to data.data",
                  R"({"data": {"list": [], "data": [{"name": "A", "singer_id": "9"}]}})",
                  {{"A", "9"}}},
        ReplyCase{"a refusal without records", R"({"code": 1, "status": 1, "data": null})", {}},
        ReplyCase{"an empty data", R"({"data": ""})", {}},
        ReplyCase{"no records", R"({"data": {"total": 0}})", {}}),
    NamedBy<&ReplyCase::what>{});

TEST(CandidatesOfReply, RepliesOfAnotherShapeFail) {
    for (const char* reply : {R"([])", R"({"data": "x"})", R"({"data": {"list": "x"}})",
                              R"({"data": {"list": [1]}})", R"({"data": {"list": {"a": 1}}})"})
        EXPECT_THROW(singer_candidates_from_reply(J(reply)), std::runtime_error) << reply;
}

constexpr const char* kNoPerformer = "缺少表演者，无法选择 Nadiro 所属艺人";
constexpr const char* kInvalid = "Gadri 传来的艺人选择无效，请重新选择所属艺人";
std::string unconfirmed(const std::string& name) {
    return "所属艺人“" + name + "”尚未确认。请回 Gadri 选择正确的 Nadiro 艺人后重试。";
}

struct SelectionCase {
    const char* what;
    std::string artist;
    std::string selected;
    std::vector<std::pair<std::string, std::string>> singers;  // (singer_name, singer_id)
    std::string error;                                         // or this failure
};

class SelectedSingers : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectedSingers, ConfirmsEveryPerformer) {
    const auto& c = GetParam();
    if (!c.error.empty()) {
        try {
            selected_nadiro_singers(c.artist, c.selected);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
        return;
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const Json& s : selected_nadiro_singers(c.artist, c.selected))
        got.emplace_back(s.at("singer_name"), s.at("singer_id"));
    EXPECT_EQ(got, c.singers) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectedSingers,
    ::testing::Values(
        SelectionCase{
            "no performer", "", R"([{"requested_name": "A", "singer_id": "1"}])", {}, kNoPerformer},
        SelectionCase{"commas only", " ,，", "not json", {}, kNoPerformer},
        SelectionCase{"empty selection", "A", "", {}, unconfirmed("A")},
        SelectionCase{"not JSON", "A", "[", {}, kInvalid},
        SelectionCase{"an object", "A", "{}", {}, kInvalid},
        SelectionCase{"null", "A", "null", {}, kInvalid},
        SelectionCase{"lists nested to the bound hold no entry",
                      "A",
                      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
                      {},
                      unconfirmed("A")},
        SelectionCase{"nested past the bound",
                      "A",
                      std::string(200000, '[') + std::string(200000, ']'),
                      {},
                      "JSON 嵌套超过 256 层"},
        SelectionCase{"requested name is trimmed",
                      "A",
                      R"([{"requested_name": " A ", "singer_id": "1"}])",
                      {{"A", "1"}},
                      ""},
        SelectionCase{"case matters",
                      "A",
                      R"([{"requested_name": "a", "singer_id": "1"}])",
                      {},
                      unconfirmed("A")},
        SelectionCase{"the later entry wins",
                      "A",
                      R"([{"requested_name": "A", "singer_id": "1"},
                          {"requested_name": "A", "singer_id": "2"}])",
                      {{"A", "2"}},
                      ""},
        SelectionCase{"performer order, each once, non-objects ignored",
                      "A，B，A",
                      R"([7, {"requested_name": "B", "singer_id": "2"},
                          {"requested_name": "A", "singer_id": "1"}])",
                      {{"A", "1"}, {"B", "2"}},
                      ""},
        SelectionCase{"a blank id fails even with tmeSingerId",
                      "A",
                      R"([{"requested_name": "A", "singer_id": "  ", "tmeSingerId": "5"}])",
                      {},
                      unconfirmed("A")},
        SelectionCase{"a null id fails even with tmeSingerId",
                      "A",
                      R"([{"requested_name": "A", "singer_id": null, "tmeSingerId": "5"}])",
                      {},
                      unconfirmed("A")},
        SelectionCase{"an absent id fails even with tmeSingerId",
                      "A",
                      R"([{"requested_name": "A", "tmeSingerId": 5}])",
                      {},
                      unconfirmed("A")},
        SelectionCase{"text 0 is an id",
                      "A",
                      R"([{"requested_name": "A", "singer_id": "0"}])",
                      {{"A", "0"}},
                      ""},
        SelectionCase{"integer 0 is not",
                      "A",
                      R"([{"requested_name": "A", "singer_id": 0}])",
                      {},
                      unconfirmed("A")},
        SelectionCase{"the check trims, the value keeps its spaces",
                      "A",
                      R"([{"requested_name": "A", "singer_id": " 42 "}])",
                      {{"A", " 42 "}},
                      ""},
        SelectionCase{"entries for other names are ignored; the release spells the name",
                      "A",
                      R"([{"requested_name": "Z", "singer_id": "9"},
                          {"requested_name": "A", "singer_name": "Alias", "singer_id": 3}])",
                      {{"A", "3"}},
                      ""},
        SelectionCase{"stops at the first unconfirmed performer",
                      "A,B,C",
                      R"([{"requested_name": "A", "singer_id": "1"}])",
                      {},
                      unconfirmed("B")}),
    NamedBy<&SelectionCase::what>{});

TEST(SelectedSingers, CarriesTheChosenCandidatesKeys) {
    auto got = selected_nadiro_singers(
        "A", R"([{"requested_name": "A", "singer_id": "1", "singer_pic": "p", "kugou_fans": 3}])");
    ASSERT_EQ(got.size(), 1u);
    Json expected = singer("A", "1", "p");
    expected.at("kugou_fans") = 3;
    EXPECT_EQ(json_text(got[0]), json_text(expected));
}

}  // namespace
}  // namespace gadri::draft
