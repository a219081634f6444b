/*
 * Checks two things: how a request target is split into the path used for routing and its query,
 * and how one parameter is looked up in that query. Each PathCase runs as its own test, named by
 * its target through NamedBy.
 */
#include "connector/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.h"

namespace gadri::connector {
namespace {

struct PathCase {
    std::string target;
    std::string path;
    std::string query;
};

class RoutePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RoutePath, SplitsTargetIntoPathAndQuery) {
    auto [path, query] = route_path(GetParam().target);
    EXPECT_EQ(path, GetParam().path);
    EXPECT_EQ(query, GetParam().query);
}

// The cases show these rules. A ';' parameter is cut only from the last segment. A '#' ends the
// target before any '?' after it. A scheme and authority are dropped, which leaves an empty path
// when nothing follows them. Case, percent escapes and a leading '//' stay as sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutePath,
    ::testing::Values(
        PathCase{"/health", "/health", ""}, PathCase{"/health?x=1", "/health", "x=1"},
        PathCase{"/health;x", "/health", ""}, PathCase{"/health;x?a=b", "/health", "a=b"},
        PathCase{"/a;b/health", "/a;b/health", ""}, PathCase{"/health/", "/health/", ""},
        PathCase{"/health#frag?no", "/health", ""}, PathCase{"/p?q=1#f", "/p", "q=1"},
        PathCase{"http://127.0.0.1:8765/health?x", "/health", "x"},
        PathCase{"http://127.0.0.1:8765", "", ""}, PathCase{"/Health", "/Health", ""},
        PathCase{"/%68ealth", "/%68ealth", ""}, PathCase{"//x/health", "//x/health", ""},
        PathCase{"//health?a", "//health", "a"}, PathCase{"https://x/drafts;p?q", "/drafts", "q"}),
    NamedBy<&PathCase::target>{});

TEST(QueryParam, FollowsTheQueryRules) {
    EXPECT_EQ(query_param("requestId=abc", "requestId"), "abc");
    EXPECT_EQ(query_param("requestId=&requestId=b", "requestId"), "b");  // empty counts as absent
    EXPECT_EQ(query_param("requestId=a&requestId=b", "requestId"), "a");  // first wins
    // A name with no '=' has no value, so it counts as absent.
    EXPECT_EQ(query_param("requestId", "requestId"), std::nullopt);
    EXPECT_EQ(query_param("name=%E5%BC%A0+%E4%B8%89", "name"), "张 三");
    EXPECT_EQ(query_param("name=a%3Db=c", "name"), "a=b=c");
    EXPECT_EQ(query_param("name=%FF", "name"), "\xEF\xBF\xBD");
    EXPECT_EQ(query_param("name=100%", "name"), "100%");
    EXPECT_EQ(query_param("Name=x", "name"), std::nullopt);
    EXPECT_EQ(query_param("", "name"), std::nullopt);
}

}  // namespace
}  // namespace gadri::connector
