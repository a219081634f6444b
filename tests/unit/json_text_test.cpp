/*
 * Checks json_text, which writes a Json value as text, and the depth guards check_json_depth and
 * parse_json. The writer keeps member insertion order, uses Python-style separators, can indent,
 * can escape all non-ASCII text, and writes doubles as the shortest text that reads back to the
 * same value. The guards throw JsonTooDeep once nesting passes a bound. Escape and depth cases are
 * parameter tables, and each test is named from a field of its case.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include "case_names.h"

namespace gadri {
namespace {

// The keys go in out of alphabetical order, so the expected text shows the writer keeps insertion
// order and does not sort. With no indent, everything stays on one line with ", " and ": " between
// items.
TEST(JsonText, KeepsBuildOrderAndPythonSeparators) {
    Json j = Json::object();
    j["zeta"] = 1;
    j["alpha"] = Json::array({true, nullptr, "x"});
    j["mid"] = Json::object();
    j["mid"]["k"] = -2.5;
    EXPECT_EQ(json_text(j), R"({"zeta": 1, "alpha": [true, null, "x"], "mid": {"k": -2.5}})");
}

// Each case gives the input string once and its expected output in both writing modes.
struct EscapeCase {
    std::string input;
    std::string raw;    // non-ASCII kept
    std::string ascii;  // non-ASCII escaped
};

class JsonEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapes, WritesStringsAsJsonRequires) {
    const auto& c = GetParam();
    EXPECT_EQ(json_text(Json(c.input)), c.raw);
    EXPECT_EQ(json_text(Json(c.input), {.ascii_only = true}), c.ascii);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapes,
    ::testing::Values(
        EscapeCase{"歌名", "\"歌名\"", R"("\u6b4c\u540d")"},
        EscapeCase{"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        EscapeCase{"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")", R"("\n\r\t\u0001\u001f")"},
        EscapeCase{"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\"", R"("\ud83c\udfb5")"},
        EscapeCase{"\xC2\xA0|\xE3\x80\x80", "\"\xC2\xA0|\xE3\x80\x80\"", R"("\u00a0|\u3000")"},
        EscapeCase{"bad\xFFz", "\"bad\xEF\xBF\xBDz\"", R"("bad\ufffdz")"},
        EscapeCase{"a\x7F~", "\"a\x7F~\"", R"("a\u007f~")"}),
    NamedBy<&EscapeCase::input>{});

// With indent 2, each member and element gets its own line and each nesting level adds two more
// spaces. No space is left before a line break, there is no trailing comma, and an empty object
// stays {} on one line.
TEST(JsonText, IndentsTrace) {
    Json j = Json::object();
    j["endpoint"] = "/x";
    j["list"] = Json::array({1, 2});
    j["empty"] = Json::object();
    EXPECT_EQ(json_text(j, {.indent = 2}),
              "{\n  \"endpoint\": \"/x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

TEST(JsonText, WritesFloatsAsTheShortestRoundTripText) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100000.0, "100000.0"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.25e17, "1.25e+17"},
        {1e20, "1e+20"},
        {-1e100, "-1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    // The expected text goes into the failure message, so a failing case names itself.
    for (const auto& [value, text] : cases) EXPECT_EQ(json_text(Json(value)), text) << text;
}

// nested(3, "7") gives "[[[7]]]". nested(0) gives the inner text alone.
std::string nested(int depth, const std::string& inner = "") {
    return std::string(static_cast<size_t>(depth), '[') + inner +
           std::string(static_cast<size_t>(depth), ']');
}

// Arrays and objects count alike toward the depth.
struct DepthCase {
    const char* what;
    std::string text;
    bool too_deep;  // past a limit of 2
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    const auto& c = GetParam();
    if (c.too_deep)
        EXPECT_THROW(check_json_depth(c.text, 2), JsonTooDeep) << c.what;
    else
        EXPECT_NO_THROW(check_json_depth(c.text, 2)) << c.what;
}

// In ["\\", [[1]]] the escaped backslash closes the string, so [[1]] inside the outer array
// reaches depth 3. In ["\"[[[", "x"] the escaped quote keeps the brackets inside the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(
        DepthCase{"a scalar", "1", false}, DepthCase{"at the limit", "[[]]", false},
        DepthCase{"one past", "[[[]]]", true},
        DepthCase{"objects count", R"({"a": {"b": {}}})", true},
        DepthCase{"siblings do not add up", R"({"a": {}, "b": [1], "c": {}})", false},
        DepthCase{"brackets in a string", R"(["[[[{{{"])", false},
        DepthCase{"brackets in a key", R"({"[[[": {"{{{": 1}})", false},
        DepthCase{"an escaped quote keeps the string open", R"(["\"[[[", "x"])", false},
        DepthCase{"an escaped backslash ends the string", R"(["\\", [[1]]])", true},
        DepthCase{"closing brackets in a string close nothing", R"([1, "]]]", [[2]]])", true},
        DepthCase{"u-escapes", R"(["\u005b\u005b\u005b", "\u0022[[["])", false},
        DepthCase{"an unterminated string", R"([["[[[[)", false}),
    NamedBy<&DepthCase::what>{});

// Exactly kMaxJsonDepth levels around a scalar must parse, and that many at(0) steps reach the 7.
// One level more, and 200000 levels, must both throw JsonTooDeep with the same fixed message,
// which states the bound as 256.
TEST(ParseJson, ReadsUpToTheBoundAndRefusesPastIt) {
    const Json doc = parse_json(nested(kMaxJsonDepth, "7"));
    const Json* inner = &doc;
    for (int level = 0; level < kMaxJsonDepth; ++level) inner = &inner->at(0);
    EXPECT_EQ(*inner, 7);
    for (int depth : {kMaxJsonDepth + 1, 200000}) {
        try {
            parse_json(nested(depth));
            ADD_FAILURE() << depth << ": no failure";
        } catch (const JsonTooDeep& e) {
            EXPECT_STREQ(e.what(), "JSON 嵌套超过 256 层");
        }
    }
    // Unbalanced text within the bound is not a depth problem, so it reaches the parser and fails
    // as Json::exception, not as JsonTooDeep.
    EXPECT_THROW(parse_json(nested(3) + "]"), Json::exception);  // still the parser's own check
}

}  // namespace
}  // namespace gadri
