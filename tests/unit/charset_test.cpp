#include "common/charset.h"

#include <gtest/gtest.h>

namespace gadri {
namespace {

TEST(DecodeCharset, DecodesKnownNamesAndRefusesUnknownOnes) {
    EXPECT_EQ(decode_charset("\xE9", "iso-8859-1"), "é");
    EXPECT_EQ(decode_charset("\xE9", "Latin1"), "é");
    EXPECT_EQ(decode_charset("\xA4\xA4", "big5"), "中");
    EXPECT_EQ(decode_charset("a\xFF", "utf-8"), "a\uFFFD");
    EXPECT_EQ(decode_charset("a\xFF", "UTF8"), "a\uFFFD");
    EXPECT_EQ(decode_charset("\x80", "us-ascii"), "\uFFFD");
    EXPECT_EQ(decode_charset("x", "no-such-charset"), std::nullopt);
    EXPECT_EQ(decode_charset("x", ""), std::nullopt);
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
