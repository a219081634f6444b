#include "connector/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_names.h"

namespace gadri::connector {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Request request(std::string version, Headers headers) {
    Request req;
    req.method = "POST";
    req.target = "/drafts";
    req.version = std::move(version);
    req.headers = std::move(headers);
    return req;
}

struct TokenCase {
    std::string what;
    std::string value;
    std::string token;
    bool listed;
};

class HasToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HasToken, FindsTheTokenInTheList) {
    EXPECT_EQ(has_token(GetParam().value, GetParam().token), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HasToken,
    ::testing::Values(TokenCase{"alone", "close", "close", true},
                      TokenCase{"in other case", "Close", "close", true},
                      TokenCase{"last of a list", "keep-alive, close", "close", true},
                      TokenCase{"first with blanks", " \tclose\t ,upgrade", "close", true},
                      TokenCase{"after an empty item", ",,close", "close", true},
                      TokenCase{"only a prefix", "closed", "close", false},
                      TokenCase{"inside an item", "keep-alive;close", "close", false},
                      TokenCase{"empty value", "", "close", false}),
    NamedBy<&TokenCase::what>{});

struct FramingCase {
    std::string what;
    Headers headers;
    BodyFraming framing;
    std::string content_length = "";  // the one Content-Length line left, if any
};

class FrameBody : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FrameBody, KnowsWhereTheBodyEnds) {
    Request req = request("HTTP/1.1", GetParam().headers);
    EXPECT_EQ(frame_body(req), GetParam().framing);
    // The handler sees one Content-Length line, the same that was framed by.
    size_t lines = 0;
    for (const auto& [name, value] : req.headers) {
        if (name != "Content-Length" && name != "content-length") continue;
        ++lines;
        EXPECT_EQ(value, GetParam().content_length);
    }
    EXPECT_EQ(lines, GetParam().content_length.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameBody,
    ::testing::Values(
        FramingCase{"no length", {{"Host", "x"}}, {0, true}},
        FramingCase{"a length", {{"Content-Length", "5"}}, {5, true}, "5"},
        FramingCase{"beyond 1 GiB", {{"Content-Length", "1073741825"}}, {1073741825, true},
                    "1073741825"},
        FramingCase{"the same line twice",
                    {{"Content-Length", "5"}, {"X", "y"}, {"content-length", "5"}},
                    {5, true},
                    "5"},
        FramingCase{"lines that disagree",
                    {{"Content-Length", "5"}, {"content-length", "7"}},
                    {0, false},
                    "5, 7"},
        FramingCase{"a negative length", {{"Content-Length", "-5"}}, {0, false}, "-5"},
        FramingCase{"not a number", {{"Content-Length", "5x"}}, {0, false}, "5x"},
        FramingCase{"a transfer coding", {{"Transfer-Encoding", "chunked"}}, {0, false}},
        FramingCase{"a transfer coding beside a length",
                    {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
                    {0, false},
                    "5"}),
    NamedBy<&FramingCase::what>{});

struct KeepAliveCase {
    std::string what;
    std::string version;
    Headers headers;
    bool stays_open;
};

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAlive, FollowsVersionAndConnectionHeader) {
    EXPECT_EQ(keep_alive(request(GetParam().version, GetParam().headers)),
              GetParam().stays_open);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAlive,
    ::testing::Values(
        KeepAliveCase{"HTTP/1.1", "HTTP/1.1", {}, true},
        KeepAliveCase{"HTTP/1.1 asking close", "HTTP/1.1", {{"Connection", "close"}}, false},
        KeepAliveCase{"HTTP/1.1 asking close in a list",
                      "HTTP/1.1",
                      {{"connection", "keep-alive, Close"}},
                      false},
        KeepAliveCase{"HTTP/1.1 asking keep-alive", "HTTP/1.1", {{"Connection", "keep-alive"}},
                      true},
        KeepAliveCase{"HTTP/1.0", "HTTP/1.0", {}, false},
        KeepAliveCase{"HTTP/1.0 asking keep-alive", "HTTP/1.0", {{"Connection", "Keep-Alive"}},
                      true},
        KeepAliveCase{"HTTP/1.0 asking close", "HTTP/1.0", {{"Connection", "close"}}, false}),
    NamedBy<&KeepAliveCase::what>{});

}  // namespace
}  // namespace gadri::connector
