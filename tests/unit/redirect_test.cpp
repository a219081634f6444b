#include <gtest/gtest.h>

#include "case_names.h"
#include "service/redirect_policy.h"

namespace gadri::service {
namespace {

constexpr const char* kOrigin = "https://127.0.0.1:8443";

struct RedirectCase {
    const char* what;
    Method method;
    long status;
    std::string location;
    RedirectStep::Kind kind;
    Method next = Method::get;  // for follow
};

class Redirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, StayOnTheHttpsOriginAndNeverResendABody) {
    const auto& c = GetParam();
    RedirectStep step = next_after_reply(kOrigin, c.method, c.status, c.location);
    ASSERT_EQ(step.kind, c.kind) << c.what << ": " << step.message;
    if (c.kind == RedirectStep::follow) {
        EXPECT_EQ(step.url, c.location) << c.what;
        EXPECT_EQ(step.method, c.next) << c.what;
    }
    if (c.kind == RedirectStep::refuse) {
        // The target's origin is named; its path and query (which may carry
        // tokens) are not.
        EXPECT_EQ(step.message.find("/secret"), std::string::npos) << step.message;
        EXPECT_EQ(step.message.find("token="), std::string::npos) << step.message;
    }
}

using K = RedirectStep::Kind;
constexpr Method kGet = Method::get;
constexpr Method kWrite = Method::write;

INSTANTIATE_TEST_SUITE_P(
    Cases, Redirects,
    ::testing::Values(
        RedirectCase{"not a redirect", kGet, 200, "", K::final_reply},
        RedirectCase{"a 3xx without Location", kGet, 302, "", K::final_reply},
        RedirectCase{"304 is no redirect", kGet, 304, "https://127.0.0.1:8443/x", K::final_reply},
        RedirectCase{"same origin", kGet, 302, "https://127.0.0.1:8443/legal/index?after=login",
                     K::follow, kGet},
        RedirectCase{"scheme and host compare without case", kGet, 301,
                     "HTTPS://127.0.0.1:8443/secret?token=1", K::follow, kGet},
        RedirectCase{"another host", kGet, 302, "https://localhost:8443/secret?token=1", K::refuse},
        RedirectCase{"another port", kGet, 302, "https://127.0.0.1:9443/secret?token=1", K::refuse},
        RedirectCase{"the default port is another port", kGet, 302,
                     "https://127.0.0.1/secret?token=1", K::refuse},
        RedirectCase{"plain http on the same host", kGet, 302,
                     "http://127.0.0.1:8443/secret?token=1", K::refuse},
        RedirectCase{"another scheme", kGet, 302, "ftp://127.0.0.1:8443/secret?token=1", K::refuse},
        RedirectCase{"user info names another host", kGet, 302,
                     "https://127.0.0.1:8443@evil.example/secret?token=1", K::refuse},
        RedirectCase{"a write to another host", kWrite, 303, "https://evil.example/secret?token=1",
                     K::refuse},
        RedirectCase{"303 turns a write into a GET", kWrite, 303, "https://127.0.0.1:8443/done",
                     K::follow, kGet},
        RedirectCase{"302 turns a write into a GET", kWrite, 302, "https://127.0.0.1:8443/done",
                     K::follow, kGet},
        RedirectCase{"301 turns a write into a GET", kWrite, 301, "https://127.0.0.1:8443/done",
                     K::follow, kGet},
        RedirectCase{"307 would resend a write", kWrite, 307,
                     "https://127.0.0.1:8443/secret?token=1", K::refuse},
        RedirectCase{"308 would resend a write", kWrite, 308,
                     "https://127.0.0.1:8443/secret?token=1", K::refuse},
        RedirectCase{"307 repeats a GET", kGet, 307, "https://127.0.0.1:8443/again", K::follow,
                     kGet}),
    NamedBy<&RedirectCase::what>{});

TEST(Redirects, RefusalsNameTheTargetOrigin) {
    EXPECT_EQ(next_after_reply(kOrigin, Method::get, 302, "https://LocalHost:8443/p?q=1").message,
              "重定向（HTTP 302）指向其他主机 https://localhost:8443，已拒绝跟随：登录信息只发往 "
              "https://127.0.0.1:8443");
    EXPECT_EQ(next_after_reply(kOrigin, Method::get, 301, "http://127.0.0.1:8443/p?q=1").message,
              "重定向（HTTP 301）指向非 https 地址 http://127.0.0.1:8443，已拒绝跟随");
}

TEST(UrlOrigin, FillsTheDefaultPortAndLowersCase) {
    EXPECT_EQ(url_origin("https://Nadiro.Example/legal/index?a=1"), "https://nadiro.example:443");
    EXPECT_EQ(url_origin("https://nadiro.example:443/"), "https://nadiro.example:443");
    EXPECT_EQ(url_origin("http://127.0.0.1/x"), "http://127.0.0.1:80");
    EXPECT_EQ(url_origin("/relative"), std::nullopt);
}

}  // namespace
}  // namespace gadri::service
