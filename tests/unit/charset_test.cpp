#include "common/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gadri {
namespace {

// One table for every build: the Windows build carries the same ICU release
// and converter tables, and runs this table under Wine, so a name or a byte
// sequence that decodes differently there fails here.
struct CharsetCase {
    const char* charset;
    std::string bytes;
    std::optional<std::string> text;
};

TEST(DecodeCharset, DecodesKnownNamesAndRefusesUnknownOnes) {
    const CharsetCase cases[] = {
        {"iso-8859-1", "\xE9", "é"},
        {"Latin1", "\xE9", "é"},
        {"windows-1252", "\x80\x93", "€“"},
        {"big5", "\xA4\xA4", "中"},
        {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
        {"GB2312", "\xD6\xD0", "中"},
        {"gb18030", "\xD6\xD0\x81\x30\x81\x30", "中\u0080"},            // two bytes, four bytes in the BMP
        {"GB18030", "\x95\x32\x82\x36\x94\x39\xFC\x36", "𠀀😀"},     // four bytes beyond the BMP
        {"gb18030", "\x81", "\uFFFD"},                                  // cut short
        {"shift_jis", "\x93\xFA\x96\x7B", "日本"},
        {"euc-kr", "\xC7\xD1", "한"},
        {"utf-16le", std::string("\x2D\x4E", 2), "中"},
        {"utf-8", "a\xFF", "a\uFFFD"},
        {"UTF8", "a\xFF", "a\uFFFD"},
        {"utf-8", "\xE4\xB8\xAD\xED\xA0\x80", "中\uFFFD\uFFFD\uFFFD"},  // a lone surrogate, byte by byte
        {"us-ascii", "\x80", "\uFFFD"},
        {"no-such-charset", "x", std::nullopt},
        {"", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_charset(c.bytes, c.charset), c.text);
    }
}

TEST(DecodeGb18030, KeepsSurrogatePairsThatCrossTheScratchSlices) {
    // Four-byte sequences decode to pairs; enough of them to fill several
    // internal slices at every alignment.
    std::string bytes, expected;
    for (int i = 0; i < 5000; ++i) {
        if (i % 7 == 0) {
            bytes += "a";
            expected += "a";
        }
        bytes += "\x94\x39\xFC\x36";
        expected += "😀";
    }
    EXPECT_EQ(decode_gb18030(bytes), expected);
    EXPECT_EQ(decode_gb18030("\x94\x39"), "\uFFFD");  // truncated at the end
}

}  // namespace
}  // namespace gadri
