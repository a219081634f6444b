/*
 * Tests the header helpers that multipart reading relies on. multipart_boundary takes the boundary
 * from a Content-Type value. mime_parameter reads one parameter from a header value, including
 * extended name* values and numbered sections. file_name_last_component cuts a sent file name down
 * to its last component. PartHeaders parses a part's header block into values looked up by
 * lower-case name. The expected results follow mail-header parsing, quirks included.
 */
#include "common/mime_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.h"

namespace gadri {
namespace {

// ------------------------------------------------------------- boundary

struct BoundaryCase {
    std::string content_type;
    // nullopt means no usable boundary parameter was found.
    std::optional<std::string> boundary;
};

class MultipartBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// Type and parameter names match without case, but the value keeps its case, and the first
// boundary parameter wins. White space around = makes the parameter unusable. An empty value is
// passed over in favour of a later one, and only ; separates parameters. A quoted value ends at
// the next quote, with backslash taken literally, so "a\"b" gives a\. An empty or unclosed quoted
// value keeps its quote mark, and an unquoted value ends at white space.
TEST_P(MultipartBoundary, TakesTheLeftmostBoundaryParameter) {
    EXPECT_EQ(multipart_boundary(GetParam().content_type), GetParam().boundary)
        << GetParam().content_type;
}

// Quoting in other parameters is not honoured: in foo="a;boundary=b" the scan still finds
// boundary=b" and returns b plus the quote. A bare 0xA0 or 0x1F before the name is passed over
// like a space. A value keeps UTF-8 bytes but stops at a lone 0x85.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBoundary,
    ::testing::Values(BoundaryCase{"multipart/form-data; boundary=abc", "abc"},
                      BoundaryCase{"Multipart/Form-Data; Boundary=AbC", "AbC"},
                      BoundaryCase{"multipart/form-data;boundary=x", "x"},
                      BoundaryCase{"multipart/form-data;  \t boundary=x y", "x"},
                      BoundaryCase{"multipart/form-data; boundary=a; boundary=b", "a"},
                      BoundaryCase{"multipart/form-data; boundary=\"a b;c\"; x=y", "a b;c"},
                      BoundaryCase{"multipart/form-data; boundary=\"a\\\"b\"",
                                   "a\\"},  // backslash is literal
                      BoundaryCase{"multipart/form-data; boundary=\"\"", "\"\""},
                      BoundaryCase{"multipart/form-data; boundary=\"abc", "\"abc"},
                      BoundaryCase{"multipart/form-data; boundary=\"a b", "\"a"},
                      BoundaryCase{"multipart/form-data; boundary=a\"b\"c", "a\"b\"c"},
                      BoundaryCase{"multipart/form-data; boundary = x", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary= x", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=;boundary=z", "z"},
                      BoundaryCase{"multipart/form-data, boundary=x", std::nullopt},
                      BoundaryCase{"multipart/form-data; xboundary=1; boundary=2", "2"},
                      BoundaryCase{"multipart/form-data; charset=utf-8;boundary=q", "q"},
                      BoundaryCase{"multipart/form-data; foo=\"a;boundary=b\"", "b\""},
                      BoundaryCase{"boundary=zz", "zz"},
                      BoundaryCase{"multipart/form-data;\xA0"
                                   "boundary=nb",
                                   "nb"},  // ISO-8859-1 no-break space
                      BoundaryCase{"multipart/form-data;\x1F"
                                   "boundary=us",
                                   "us"},
                      BoundaryCase{"multipart/form-data; boundary=a\x85"
                                   "b",
                                   "a"},
                      BoundaryCase{"multipart/form-data; boundary=\xC3\xA9", "\xC3\xA9"}),
    NamedBy<&BoundaryCase::content_type>{});

// ------------------------------------------------------------- parameters

TEST(MimeParameter, FollowsTheHeaderRules) {
    // Parameter names match without case. A name with no = has no value.
    EXPECT_EQ(mime_parameter("form-data; name=a", "NAME"), "a");
    EXPECT_EQ(mime_parameter("form-data; name", "name"), std::nullopt);
    // Here a ; inside a quoted value does not split parameters, unlike in multipart_boundary.
    EXPECT_EQ(mime_parameter("form-data; filename=\"a;b\"; name=c", "name"), "c");
    // An unclosed quote runs to the end of the header and keeps the later ; and = as text.
    EXPECT_EQ(mime_parameter("form-data; name=\"unclosed; x=y", "name"), "unclosed; x=y");
    // Text after the closing quote is dropped.
    EXPECT_EQ(mime_parameter("form-data; name=\"a\"tail", "name"), "a");
    // An extended value is charset'language'escapes. Valid percent escapes decode to bytes read in
    // that charset; an invalid one such as %ZZ stays as written.
    EXPECT_EQ(mime_parameter("form-data; name*=utf-8'zh'%E6%AD%8C%ZZ", "name"), "歌%ZZ");
    // When both name*0* and name*0 are given, the first one is used. The decoded bytes of all
    // sections are joined before charset decoding, so an escape sequence split across sections
    // still forms one character.
    EXPECT_EQ(mime_parameter("form-data; name*0*=utf-8''%E6; name*0=x; name*1*=%AD%8C", "name"),
              "歌");
    // Only the exact name matches, alone or followed by * or by *number with an optional trailing
    // *.
    EXPECT_EQ(mime_parameter("form-data; names=a", "name"), std::nullopt);
    EXPECT_EQ(mime_parameter("form-data; name*x=a", "name"), std::nullopt);
}

TEST(MimeParameter, JoinsNumberedSectionsInNumberOrder) {
    // Sections may come in any order; a plain section and an encoded one mix.
    EXPECT_EQ(mime_parameter("form-data; name*1=b; name*0=a; name*2*=%63", "name"), "abc");
    // An ISO-8859-1 extended value, and a charset that is not known (read as UTF-8).
    EXPECT_EQ(mime_parameter("form-data; filename*=iso-8859-1'en'%E9t%E9", "filename"), "été");
    EXPECT_EQ(mime_parameter("form-data; filename*=x-unknown''%C3%A9", "filename"), "é");
    // Whichever form of the name comes first counts.
    EXPECT_EQ(mime_parameter("form-data; name=plain; name*=utf-8''ext", "name"), "plain");
    EXPECT_EQ(mime_parameter("form-data; name*=utf-8''ext; name=plain", "name"), "ext");
    // Quoted pairs lose their backslash; percent escapes outside extended values stay.
    EXPECT_EQ(mime_parameter(R"(form-data; name="a\"b\\c\d%22")", "name"), R"(a"b\cd%22)");
}

// ------------------------------------------------------------- file names

struct LastComponentCase {
    // last is what remains of the sent name once folder components are dropped.
    std::string name;
    std::string last;
};

class FileNameLastComponent : public ::testing::TestWithParam<LastComponentCase> {};

// Only / separates components, so a backslash path stays whole. Trailing empty and . components
// are skipped, while .. is kept as a name. A name with no real component, such as an empty name, /
// or ./., gives the empty string.
TEST_P(FileNameLastComponent, SkipsEmptyAndDotComponents) {
    EXPECT_EQ(file_name_last_component(GetParam().name), GetParam().last) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameLastComponent,
    ::testing::Values(LastComponentCase{"a.wav", "a.wav"},
                      LastComponentCase{"素材/歌名（伴奏）.wav", "歌名（伴奏）.wav"},
                      LastComponentCase{"dir/a.wav/", "a.wav"},
                      LastComponentCase{"dir/a.wav/./", "a.wav"},
                      LastComponentCase{"C:\\dir\\a.wav", "C:\\dir\\a.wav"},
                      LastComponentCase{"/", ""}, LastComponentCase{"./.", ""},
                      LastComponentCase{"a/..", ".."}, LastComponentCase{"", ""}),
    NamedBy<&LastComponentCase::name>{});

// ------------------------------------------------------------ header block

TEST(PartHeaders, ReadsTheBlockAsAMailHeaderParserDoes) {
    // A line that starts with space or tab continues the one before: the line break goes and the
    // leading white space stays. White space after the colon, a tab included, is dropped. A
    // repeated name keeps its first value. Invalid UTF-8 becomes U+FFFD. The first empty line ends
    // the block, so the lines after it are never read.
    PartHeaders h(
        "Content-Disposition: form-data;\r\n name=\"a\"\r\n"
        "content-type:\ttext/plain\r\n"
        "Content-Type: image/png\r\n"
        "X-Name: \xE6\xAD\x8C\xFF\r\n"
        "\r\n"
        "After-Blank: no\r\n");
    ASSERT_NE(h.get("content-disposition"), nullptr);
    EXPECT_EQ(*h.get("content-disposition"), "form-data; name=\"a\"");  // folded
    ASSERT_NE(h.get("content-type"), nullptr);
    EXPECT_EQ(*h.get("content-type"), "text/plain");  // the first occurrence
    ASSERT_NE(h.get("x-name"), nullptr);
    EXPECT_EQ(*h.get("x-name"), "歌\uFFFD");
    EXPECT_EQ(h.get("after-blank"), nullptr);
    EXPECT_EQ(h.get("Content-Type"), nullptr);  // looked up by the lower-case name

    // A line that is no header ends the block; bare LF ends a line too.
    PartHeaders cut("A: 1\nnot a header\r\nB: 2\r\n");
    ASSERT_NE(cut.get("a"), nullptr);
    EXPECT_EQ(*cut.get("a"), "1");
    EXPECT_EQ(cut.get("b"), nullptr);
    // A name that holds a space makes the whole line no header, which ends the block before C is
    // reached.
    PartHeaders bad_name("Bad Name: 1\r\nC: 3\r\n");
    EXPECT_EQ(bad_name.get("c"), nullptr);
}

}  // namespace
}  // namespace gadri
