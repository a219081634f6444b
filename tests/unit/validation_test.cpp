/*
 * Tests readback_differences, which compares a stored draft reply with ReadbackExpectations and
 * returns one text entry per mismatch, in a fixed check order. good_reply builds a reply that
 * passes every check. Each parameterised case makes one change with set, drop or a lambda and
 * expects exactly its own entries. Further cases cover values that still count as matching, empty
 * or extra songs, and the text readable_value writes for each kind of value.
 */
#include "draft/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "case_names.h"

namespace gadri::draft {
namespace {

using Entries = std::vector<std::string>;
using Ptr = Json::json_pointer;

// Short helper so reply fragments can be written as inline JSON text.
Json J(const char* text) {
    return parse_json(text);
}

// The names expected for each song and version come from these audio file names. The first expects
// 夜路 with version Live, and the second 晨光 with an empty version, as the name-and-version case
// below shows.
ReadbackExpectations expectations() {
    ReadbackExpectations want;
    want.audio = {{11, "夜路（Live）-林夜-01.wav"}, {12, "晨光.wav"}};
    want.artist = "林夜";
    want.issue_remark = "备注";
    want.vocal_lyrics = false;
    want.brand = "北辰";
    want.language = 1;
    return want;
}

// Every field is given a value the expectations accept: pay pattern 3, no accompaniment, contracts
// not complete, the issue remark, one planner, language 1, lyrics right 0 (since vocal_lyrics is
// false), a recording contract id, and the brand in each section.
Json good_song(const char* name, const char* version) {
    Json song = J(R"({"name": "", "version_note": "", "pay_pattern": 3, "has_accom": 0,
        "contract_files_id": "14", "contract_complete": 0, "contract_remark": "备注",
        "planer": ["Quelmo"], "language": 1, "origins": {"lyrics_right": 0},
        "recording": {"copyright_map_id": 14, "original_copyright_name": "北辰"},
        "lyrics": {"original_copyright_name": "北辰"},
        "composing": {"original_copyright_name": "北辰"}})");
    song.at("name") = name;
    song.at("version_note") = version;
    return song;
}

// A detail reply that passes every check against expectations().
Json good_reply() {
    // The album type is ep, the brand id is a number, and the shown label and language equal the
    // expected brand and language.
    Json reply = J(R"({"code": 0, "status": 0, "message": "success", "data": {"album":
        {"album_type": "ep", "brand_id": 3624710, "brand_show_name": "北辰", "language": 1}}})");
    // The songs are in the same order as expectations().audio, because names are matched by
    // position.
    reply.at("data").emplace("songList",
                             Json::array({good_song("夜路", "Live"), good_song("晨光", "")}));
    return reply;
}

TEST(Readback, AStoredDraftAsWrittenPasses) {
    EXPECT_EQ(readback_differences(good_reply(), expectations()), Entries{});
}

// One named change to the good reply and the exact entries it must produce. An empty list means
// the change still passes.
struct CheckCase {
    const char* what;
    std::function<void(Json&)> change;
    Entries entries;
};

class ReadbackCheck : public ::testing::TestWithParam<CheckCase> {};

// Each entry list must match in full, so an extra or missing entry from another check also fails
// the case.
TEST_P(ReadbackCheck, ReportsExactlyItsOwnDifference) {
    Json reply = good_reply();
    GetParam().change(reply);
    EXPECT_EQ(readback_differences(reply, expectations()), GetParam().entries) << GetParam().what;
}

// Replaces the value already at a JSON pointer path.
std::function<void(Json&)> set(const char* path, Json value) {
    return [path, value](Json& r) { r.at(Ptr(path)) = value; };
}
// Removes the last key of the path from its parent, so the field reads as absent rather than null.
std::function<void(Json&)> drop(const char* path) {
    return [path](Json& r) {
        Ptr p(path);
        r.at(p.parent_pointer()).erase(p.back());
    };
}

// Checks that cover every song report all songs in one entry, numbered from 1 and joined in song
// order. Absent fields appear as the not-returned marker that readable_value writes for a null
// pointer. The planner must be a list and the brand id a number: text that reads the same is still
// reported.
INSTANTIATE_TEST_SUITE_P(
    EachCheckAlone, ReadbackCheck,
    ::testing::Values(
        CheckCase{"song count",
                  [](Json& r) { r.at("data").at("songList").erase(1); },
                  {"歌曲数=1，预期=2"}},
        CheckCase{"album type", set("/data/album/album_type", "single"), {"专辑类型=single"}},
        CheckCase{"album type absent", drop("/data/album/album_type"), {"专辑类型=（未返回）"}},
        CheckCase{"pay mode", set("/data/songList/0/pay_pattern", 2), {"付费模式=2"}},
        CheckCase{"accompaniment", set("/data/songList/0/has_accom", true), {"发行伴奏=true"}},
        CheckCase{"upstream contract",
                  set("/data/songList/0/contract_files_id", ""),
                  {"上游版权合同未回读"}},
        CheckCase{"contracts complete, every song",
                  [](Json& r) {
                      // Both songs are set, so both appear in the single entry.
                      r.at("data").at("songList").at(0).at("contract_complete") = 1;
                      r.at("data").at("songList").at(1).at("contract_complete") = 1;
                  },
                  {"合同是否齐全未设为否：第1首=1；第2首=1"}},
        CheckCase{
            "remark", set("/data/songList/0/contract_remark", "别的"), {"备注未写入（=别的）"}},
        CheckCase{"redacted contract",
                  set("/data/songList/0/recording/copyright_map_id", nullptr),
                  {"脱敏合同未回读"}},
        CheckCase{
            "lyric right", set("/data/songList/0/origins/lyrics_right", 2), {"词著作权=2"}},
        CheckCase{"two planners",
                  set("/data/songList/0/planer", J(R"(["Quelmo", "X"])")),
                  {R"(策划=["Quelmo", "X"])"}},
        CheckCase{
            "planner as bare text", set("/data/songList/0/planer", "Quelmo"), {"策划=Quelmo"}},
        CheckCase{
            "label id as text", set("/data/album/brand_id", "3624710"), {"发行口=3624710"}},
        CheckCase{"shown label",
                  set("/data/album/brand_show_name", "Tessaro"),
                  {"外显厂牌=Tessaro，预期=北辰"}},
        CheckCase{"a missing section reads as absent",
                  drop("/data/songList/1/lyrics"),
                  {"原始版权公司未同步：第2首/lyrics=（未返回）"}},
        CheckCase{
            "every section in order",
            [](Json& r) {
                // Section mismatches across songs are joined in song order, each tagged with its
                // song number and section name.
                r.at("data").at("songList").at(0).at("composing").at("original_copyright_name") =
                    "甲";
                r.at("data").at("songList").at(1).at("recording").at("original_copyright_name") =
                    "乙";
            },
            {"原始版权公司未同步：第1首/composing=甲；第2首/recording=乙"}},
        CheckCase{"album language", set("/data/album/language", 9), {"专辑语言=9，预期=1"}},
        CheckCase{"song languages",
                  [](Json& r) {
                      // Every song's language is listed, matching or not, including an absent one,
                      // whenever any of them differs.
                      r.at("data").at("songList").at(0).at("language") = 9;
                      r.at("data").at("songList").at(1).erase("language");
                  },
                  {"歌曲语言未同步=9,（未返回），预期=1"}},
        CheckCase{
            "name and version",
            [](Json& r) {
                // A null version reads as empty. The second song's name no longer matches, so it
                // is reported with empty brackets for its version.
                r.at("data").at("songList").at(0).at("version_note") = nullptr;
                r.at("data").at("songList").at(1).at("name") = "晨";
            },
            {"歌曲名/版本错配：第1首=夜路（），预期=夜路（Live）；第2首=晨（），预期=晨光（）"}}),
    NamedBy<&CheckCase::what>{});

// Values that differ in JSON type or placement but still count as matching.
INSTANTIATE_TEST_SUITE_P(
    Matches, ReadbackCheck,
    ::testing::Values(CheckCase{"null version note matches an empty version",
                                set("/data/songList/1/version_note", nullptr),
                                {}},
                      CheckCase{"false counts as 0, 3.0 as 3",
                                [](Json& r) {
                                    // false is taken as 0 and 3.0 as 3.
                                    r.at("data").at("songList").at(0).at("contract_complete") =
                                        false;
                                    r.at("data").at("songList").at(0).at("pay_pattern") = 3.0;
                                },
                                {}},
                      CheckCase{"the stored draft may be the whole reply",
                                [](Json& r) {
                                    // data is copied before r is overwritten, since it lives
                                    // inside r. The album and songList then sit at the top level
                                    // next to code.
                                    Json data = r.at("data");
                                    r = data;
                                    r.emplace("code", 0);
                                },
                                {}}),
    NamedBy<&CheckCase::what>{});

// A null remark is reported as null against a non-empty remark but matches an empty one.
TEST(Readback, NullRemarkMatchesAnEmptyIssueRemark) {
    Json reply = good_reply();
    reply.at("data").at("songList").at(0).at("contract_remark") = nullptr;
    ReadbackExpectations want = expectations();
    EXPECT_EQ(readback_differences(reply, want), Entries{"备注未写入（=null）"});
    want.issue_remark = "";
    EXPECT_EQ(readback_differences(reply, want), Entries{});
}

// With vocal lyrics, the lyrics right must be 2, so the good reply's 0 is reported.
TEST(Readback, VocalLyricsExpectRightTwo) {
    ReadbackExpectations want = expectations();
    want.vocal_lyrics = true;
    EXPECT_EQ(readback_differences(good_reply(), want), Entries{"词著作权=0"});
}

// An empty list reports the count and the empty list, and skips every per-song check. The album
// checks still run: a null brand id is reported, and language "1" as text does not match 1. With
// album and songList both removed, every album field reads as absent, and the entries keep their
// check order.
TEST(Readback, AnEmptySongListGivesItsTwoEntriesWithTheAlbumsOnly) {
    Json reply = good_reply();
    reply.at("data").at("songList") = Json::array();
    reply.at("data").at("album").at("brand_id") = nullptr;
    reply.at("data").at("album").at("language") = "1";
    EXPECT_EQ(readback_differences(reply, expectations()),
              (Entries{"歌曲数=0，预期=2", "歌曲列表为空", "发行口=null", "专辑语言=1，预期=1"}));
    reply.at("data").erase("songList");
    reply.at("data").erase("album");
    EXPECT_EQ(
        readback_differences(reply, expectations()),
        (Entries{"歌曲数=0，预期=2", "专辑类型=（未返回）", "歌曲列表为空", "发行口=（未返回）",
                 "外显厂牌=（未返回），预期=北辰", "专辑语言=（未返回），预期=1"}));
}

// A third song beyond the audio list still has its contract and language checked, but its name is
// not checked because there is no expected name for it.
TEST(Readback, ExtraSongsAreCheckedExceptForTheirNames) {
    Json reply = good_reply();
    Json extra = good_song("别的", "");
    extra.at("contract_complete") = 1;
    extra.at("language") = 2;
    reply.at("data").at("songList").push_back(extra);
    EXPECT_EQ(
        readback_differences(reply, expectations()),
        (Entries{"歌曲数=3，预期=2", "合同是否齐全未设为否：第3首=1", "歌曲语言未同步=2，预期=1"}));
}

// The name check stops at the last song present, so the missing third song shows up only in the
// count.
TEST(Readback, FewerSongsStopTheNameCheckAtTheLastSong) {
    Json reply = good_reply();
    reply.at("data").at("songList").erase(1);
    reply.at("data").at("songList").at(0).at("name") = "X";
    ReadbackExpectations want = expectations();
    want.audio.push_back({13, "第三.wav"});
    EXPECT_EQ(readback_differences(reply, want),
              (Entries{"歌曲数=1，预期=3", "歌曲名/版本错配：第1首=X（Live），预期=夜路（Live）"}));
}

// The entries follow the check order, not the order the fields were changed in.
TEST(Readback, AReleaseWithoutContractListsItsEntriesInCheckOrder) {
    Json reply = good_reply();
    Json& first = reply.at("data").at("songList").at(0);
    first.at("contract_files_id") = "";
    first.at("recording").at("copyright_map_id") = nullptr;
    first.at("contract_complete") = 1;
    first.at("contract_remark") = "x";
    EXPECT_EQ(readback_differences(reply, expectations()),
              (Entries{"上游版权合同未回读", "合同是否齐全未设为否：第1首=1", "备注未写入（=x）",
                       "脱敏合同未回读"}));
}

// Lists and objects are written as JSON with ", " and ": " separators and non-ASCII characters
// kept. Text is written unquoted, and a null pointer gives the not-returned marker.
TEST(ReadableValue, WritesEveryKindOfValue) {
    Json list = J(R"([1, "歌", null, {"a": false}])");
    EXPECT_EQ(readable_value(&list), R"([1, "歌", null, {"a": false}])");
    Json null_value = nullptr, text = "文本", number = -7, yes = true;
    EXPECT_EQ(readable_value(&null_value), "null");
    EXPECT_EQ(readable_value(&text), "文本");
    EXPECT_EQ(readable_value(&number), "-7");
    EXPECT_EQ(readable_value(&yes), "true");
    EXPECT_EQ(readable_value(nullptr), "（未返回）");
}

}  // namespace
}  // namespace gadri::draft
