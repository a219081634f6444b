#include "connector/access_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gadri::connector {
namespace {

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

}  // namespace
}  // namespace gadri::connector
