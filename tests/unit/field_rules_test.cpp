#include "draft/field_rules.h"

#include <gtest/gtest.h>

#include "case_names.h"
#include "common/settings.h"

namespace gadri::draft {
namespace {

using Names = std::vector<std::string>;

struct SplitCase {
    std::string text;
    Names names;
};

class SplitReleaseArtists : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitReleaseArtists, CutsAtBothCommasTrimsAndKeepsFirstOccurrence) {
    EXPECT_EQ(split_release_artists(GetParam().text), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitReleaseArtists,
    ::testing::Values(SplitCase{"A, B，A ,C", {"A", "B", "C"}}, SplitCase{"A、B", {"A、B"}},
                      SplitCase{"A;B/C&D", {"A;B/C&D"}}, SplitCase{"\u3000A\u3000", {"A"}},
                      SplitCase{"a,A,Ａ", {"a", "A", "Ａ"}}, SplitCase{"", {}},
                      SplitCase{" , ，,\u00a0", {}},
                      // Zero-width space and BOM are not white space.
                      SplitCase{"\u200bA,A", {"\u200bA", "A"}}, SplitCase{"\ufeff", {"\ufeff"}},
                      SplitCase{"\u2028X\u205f,\u0085Y\u001c", {"X", "Y"}}),
    NamedBy<&SplitCase::text>{});

TEST(SplitCreditPeople, ChoosesBeforeSplitting) {
    EXPECT_EQ(split_credit_people("", "A，B"), (Names{"A", "B"}));
    EXPECT_EQ(split_credit_people(",", "A，B"), Names{});
    EXPECT_EQ(split_credit_people(" ", "A"), Names{});
    EXPECT_EQ(split_credit_people("C, D", "A"), (Names{"C", "D"}));
    EXPECT_EQ(split_credit_people("", ""), Names{});
    EXPECT_EQ(split_credit_people(""), Names{});
}

struct TypeCase {
    std::string count;
    std::string type;
};

class AlbumType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(AlbumType, FollowsTheCount) {
    EXPECT_EQ(album_type_for_audio_count(GetParam().count), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlbumType,
    ::testing::Values(TypeCase{"6", "album"}, TypeCase{" 7 ", "album"}, TypeCase{"5", "ep"},
                      TypeCase{"+2", "ep"}, TypeCase{"1", "single"}, TypeCase{"0", "single"},
                      TypeCase{"-3", "single"}, TypeCase{"", "single"}, TypeCase{"2.0", "single"},
                      TypeCase{"three", "single"}, TypeCase{"0x6", "single"}, TypeCase{"３", "ep"},
                      TypeCase{"\u0666", "album"},  // Arabic-Indic six
                      TypeCase{"99999999999999999999999999", "album"},
                      TypeCase{"-99999999999999999999999999", "single"}, TypeCase{"+", "single"},
                      TypeCase{"2 songs", "single"}, TypeCase{"\u30002\u3000", "ep"}),
    NamedBy<&TypeCase::count>{});

TEST(ReleaseBrand, TrimsOrFallsBackToTheDefault) {
    const std::string fallback = settings().default_brand;
    EXPECT_EQ(release_brand({{"brand", "\u3000\u3000"}}), fallback);
    EXPECT_EQ(release_brand({{"brand", " Label "}}), "Label");
    EXPECT_EQ(release_brand({}), fallback);
    EXPECT_EQ(release_brand({{"brand", ""}}), fallback);
}

struct LanguageCase {
    std::string codes;
    std::int64_t code;
};

class PrimaryLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(PrimaryLanguage, TakesTheFirstCodeOtherThanNine) {
    EXPECT_EQ(primary_language(GetParam().codes), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrimaryLanguage,
                         ::testing::Values(LanguageCase{"9", 9}, LanguageCase{"9,1", 1},
                                           LanguageCase{"1,9,2", 1}, LanguageCase{" 9 , 4 ", 4},
                                           LanguageCase{"0", 0}, LanguageCase{"", 9},
                                           LanguageCase{"9,,", 9}, LanguageCase{"9，1", 9},
                                           LanguageCase{"4,x", 9}, LanguageCase{"x,4", 9},
                                           LanguageCase{"09,+3", 3}, LanguageCase{"９,２", 2},
                                           LanguageCase{"-1", -1}, LanguageCase{",\u3000,", 9}),
                         NamedBy<&LanguageCase::codes>{});

struct SongCase {
    std::string file;
    std::string artist;
    std::string name;
    std::string version;
};

class SongNameAndVersion : public ::testing::TestWithParam<SongCase> {};

TEST_P(SongNameAndVersion, RunsTheStepsInOrder) {
    auto [name, version] = song_name_and_version(GetParam().file, GetParam().artist);
    EXPECT_EQ(name, GetParam().name);
    EXPECT_EQ(version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SongNameAndVersion,
    ::testing::Values(
        SongCase{"Night Road（Live）-Vox-02.wav", "Vox", "Night Road", "Live"},
        SongCase{"Night Road-03（Live）.wav", "Vox", "Night Road-03", "Live"},
        SongCase{"Track-7.wav", "Vox", "Track", ""},
        SongCase{"Track-2024.wav", "Vox", "Track-2024", ""},
        SongCase{"Track-12-3.wav", "Vox", "Track-12", ""},
        SongCase{"Track-０７.wav", "Vox", "Track", ""},
        SongCase{"Track－07.wav", "Vox", "Track－07", ""},          // full-width hyphen
        SongCase{"Track\u201307.wav", "Vox", "Track\u201307", ""},  // en dash
        SongCase{"Track - 7 .wav", "Vox", "Track - 7", ""},
        SongCase{"Track -7.wav", "Vox", "Track", ""},
        SongCase{"Song (Live (2020)).wav", "Vox", "Song (Live (2020))", ""},
        SongCase{"Song().wav", "Vox", "Song()", ""}, SongCase{"Song( ).wav", "Vox", "Song", ""},
        SongCase{"(Live).wav", "Vox", "(Live)", ""},
        SongCase{"Song(Live）.wav", "Vox", "Song", "Live"},
        SongCase{"A(B)C(D).wav", "Vox", "A(B)C", "D"},
        SongCase{"Intro-Vox-Vox.wav", "Vox", "Intro", ""}, SongCase{"-Vox.wav", "Vox", "", ""},
        SongCase{"Song-vox.wav", "Vox", "Song-vox", ""},
        SongCase{"Song-A.wav", "A，B", "Song-A", ""},
        SongCase{"Song-A，B-01.wav", "A，B", "Song", ""},
        SongCase{"Song-Vox.wav", "", "Song-Vox", ""}, SongCase{".wav", "Vox", ".wav", ""},
        SongCase{"track.", "Vox", "track.", ""}, SongCase{"a.b.wav", "Vox", "a.b", ""},
        SongCase{"\u3000歌名（伴奏）\u3000.wav", "Vox", "歌名", "伴奏"}),
    NamedBy<&SongCase::file>{});

struct LyricCase {
    std::string label;
    std::string bytes;
    std::string head;
    std::string body;
};

class LyricFields : public ::testing::TestWithParam<LyricCase> {};

TEST_P(LyricFields, SplitsHeadFromBody) {
    auto [head, body] = lyric_fields_from_txt(GetParam().bytes);
    EXPECT_EQ(head, GetParam().head);
    EXPECT_EQ(body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LyricFields,
    ::testing::Values(
        LyricCase{"Empty", "", "", ""}, LyricCase{"WhiteSpaceOnly", " \r\n\u3000\n\t", "", ""},
        LyricCase{"ByteOrderMarkDropped", "\xEF\xBB\xBFTitle\n\nWords", "Title", "Words"},
        LyricCase{"OnlyOneByteOrderMarkDropped", "\xEF\xBB\xBF\xEF\xBB\xBFX", "", "\ufeffX"},
        LyricCase{"Gb18030", "\xB8\xE8\xC3\xFB\r\n\r\n\xB8\xE8\xB4\xCA", "歌名", "歌词"},
        LyricCase{"Gb18030FourByte", "\x81\x30\x81\x30", "", "\u0080"},
        LyricCase{"OneInvalidByteMakesItAllGb18030", "歌\xFF", "", "\u59dd\ufffd"},
        LyricCase{"OverlongIsNotUtf8", "\xC0\xAF", "", "\u8721"},
        LyricCase{"SurrogateIsNotUtf8", "\xED\xA0\x80", "", "\u980e\ufffd"},
        LyricCase{"CrLfBreaks", "Title\r\nWords: X\r\n\r\nLine 1\r\nLine 2\r\n", "Title\nWords: X",
                  "Line 1\nLine 2"},
        LyricCase{"LoneCrBreaks", "A\rB\r\rC", "A\nB", "C"},
        LyricCase{"NoBlankNoNotice", "L1\nL2", "", "L1\nL2"},
        LyricCase{"NoticeWinsOverBlankLine", "Title\n\nCredits\n【曲库专用】\nLine 1",
                  "Title\n\nCredits\n【曲库专用】", "Line 1"},
        LyricCase{"NoticeAsLastLine", "T\n【本音乐作品已获得正版授权】",
                  "T\n【本音乐作品已获得正版授权】", ""},
        LyricCase{"NoticeWithWhiteSpaceAround",
                  "T\n\u3000【未经著作权人许可 不得翻唱 翻录或使用】 \nL",
                  "T\n\u3000【未经著作权人许可 不得翻唱 翻录或使用】", "L"},
        LyricCase{"NoticeWithOtherTextIsNoNotice", "T\n【曲库专用】x\nL", "",
                  "T\n【曲库专用】x\nL"},
        LyricCase{"IdeographicSpaceLineIsBlank", "T\n\u3000\nL", "T", "L"},
        LyricCase{"InnerLinesKeepTheirSpace", "  T \n x \n\n  a \n b  ", "T \n x", "a \n b"},
        LyricCase{"NextLineIsNoBreak", "A\u0085B\u2028C", "", "A\u0085B\u2028C"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace gadri::draft
