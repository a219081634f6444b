/*
 * Checks parse_integer_text, which reads signed decimal text of any length. Its result can be
 * clamped to the int64 range and compared exactly against an int64, so text beyond the bounds
 * still orders correctly. The parameterised cases lie within range, including both bounds, a
 * leading plus and leading zeros. The plain test goes one digit past each bound and far past the
 * minimum.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "case_names.h"

namespace gadri {
namespace {

struct IntegerCase {
    const char* text;
    std::int64_t clamped;
    // Expected sign of compare(0): -1, 0 or 1.
    int compare_to_zero;
};

class IntegerTextBounds : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTextBounds, ClampsOnlyPastSixtyFourBits) {
    const auto& c = GetParam();
    auto n = parse_integer_text(c.text);
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(n->clamped(), c.clamped) << c.text;
    EXPECT_EQ(n->compare(0), c.compare_to_zero) << c.text;
    // A value within range must compare equal to its own clamped value; values out of range are
    // checked separately below.
    EXPECT_EQ(n->compare(c.clamped), 0) << c.text << " against its own value";
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(Cases, IntegerTextBounds,
                         ::testing::Values(IntegerCase{"0", 0, 0}, IntegerCase{"-12", -12, -1},
                                           IntegerCase{"1000000000000000000", 1000000000000000000,
                                                       1},
                                           IntegerCase{"9223372036854775806", kMax - 1, 1},
                                           IntegerCase{"9223372036854775807", kMax, 1},
                                           IntegerCase{"-9223372036854775807", kMin + 1, -1},
                                           IntegerCase{"-9223372036854775808", kMin, -1},
                                           IntegerCase{"+0009223372036854775807", kMax, 1}),
                         NamedBy<&IntegerCase::text>{});

TEST(IntegerTextBounds, OnePastEachBoundClampsAndComparesBeyondIt) {
    // 2^63 clamps to kMax yet compares greater than it, so a caller can tell a clamped value from
    // an exact one.
    auto above = parse_integer_text("9223372036854775808");
    ASSERT_TRUE(above.has_value());
    EXPECT_EQ(above->clamped(), kMax);
    EXPECT_EQ(above->compare(kMax), 1);

    auto below = parse_integer_text("-9223372036854775809");
    ASSERT_TRUE(below.has_value());
    EXPECT_EQ(below->clamped(), kMin);
    EXPECT_EQ(below->compare(kMin), -1);

    // Thirty digits show that length alone causes no failure to parse.
    auto huge = parse_integer_text("-123456789012345678901234567890");
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->clamped(), kMin);
    EXPECT_EQ(huge->compare(kMin), -1);
}

}  // namespace
}  // namespace gadri
