#include <gtest/gtest.h>

#include "case_names.h"
#include "connector/access_policy.h"
#include "connector/request_target.h"
#include "connector/routes.h"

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
    EXPECT_EQ(query_param("requestId", "requestId"), std::nullopt);
    EXPECT_EQ(query_param("name=%E5%BC%A0+%E4%B8%89", "name"), "张 三");
    EXPECT_EQ(query_param("name=a%3Db=c", "name"), "a=b=c");
    EXPECT_EQ(query_param("name=%FF", "name"), "\xEF\xBF\xBD");
    EXPECT_EQ(query_param("name=100%", "name"), "100%");
    EXPECT_EQ(query_param("Name=x", "name"), std::nullopt);
    EXPECT_EQ(query_param("", "name"), std::nullopt);
}

// Host values and absolute-form authorities at the edges of the loopback
// rule; the end-to-end tests cover the common ones over real sockets.
TEST(IsLocalHost, AcceptsOnlyTheLoopbackNamesWithTheListeningPort) {
    struct Case {
        std::vector<std::string> hosts;
        bool served;
        std::string target = "/";
    };
    const Case cases[] = {
        {{}, true},
        {{"127.0.0.1:8765"}, true},
        {{"LocalHost:8765"}, true},
        {{"127.0.0.1:08765"}, false},
        {{"127.0.0.1:8765:8765"}, false},
        {{"localhost.:8765"}, false},
        {{"[::1]:8765"}, false},
        {{":8765"}, false},
        {{""}, false},
        {{"127.0.0.1:876"}, false},
        {{"127.0.0.1:87650"}, false},
        {{"127.0.0.1:8765", "127.0.0.1:8765"}, false},
        // The authority of an absolute-form target is checked like Host,
        // and so is a Host sent with it.
        {{}, true, "http://127.0.0.1:8765/health"},
        {{"127.0.0.1:8765"}, true, "http://localhost:8765?x=1"},
        {{"127.0.0.1:8765"}, true, "HTTPS://LOCALHOST:8765"},
        {{"127.0.0.1:8765"}, false, "http://evil.example:8765/health"},
        {{}, false, "http://evil.example/health"},
        {{"127.0.0.1:8765"}, false, "http://127.0.0.1/health"},
        {{"127.0.0.1:8765"}, false, "http://127.0.0.1:8765@evil.example:8765/"},
        {{"127.0.0.1:8765"}, false, "http://x@127.0.0.1:8765/"},
        {{"127.0.0.1:8765"}, false, "http:///health"},
        {{"evil.example:8765"}, false, "http://127.0.0.1:8765/health"},
        // Origin-form paths that merely look like an authority.
        {{"127.0.0.1:8765"}, true, "//evil.example:8765/health"},
        {{"127.0.0.1:8765"}, true, "/x?u=http://evil.example:8765/"},
    };
    for (const auto& c : cases) {
        Request req;
        req.target = c.target;
        for (const auto& h : c.hosts) req.headers.emplace_back("host", h);
        EXPECT_EQ(is_local_host(req, 8765), c.served)
            << c.target << " " << testing::PrintToString(c.hosts);
    }
}

// A failure's status becomes the reply's status only where a reply with
// that status can carry the error body.
TEST(FailureReplyStatus, AnswersBodilessStatusesWithBadGateway) {
    const std::pair<int, int> cases[] = {
        {100, 502}, {101, 502}, {199, 502}, {204, 502}, {205, 502},
        {304, 502}, {0, 502},   {600, 502}, {200, 200}, {206, 206},
        {302, 302}, {400, 400}, {413, 413}, {503, 503}, {599, 599},
    };
    for (const auto& [status, reply] : cases)
        EXPECT_EQ(failure_reply_status(status), reply) << status;
}

}  // namespace
}  // namespace gadri::connector
