#include "connector/request_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_names.h"

namespace gadri::connector {
namespace {

// The bytes of a connection as they arrive, and how the connection goes on
// once they are all there.
struct HeadCase {
    std::string what;
    std::vector<std::string> arrivals;
    Fill then;
    HeadResult result;
    std::string rest = "";  // on `ok`: the bytes left for the next request
};

class ReadRequestHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ReadRequestHead, DecidesByWhatArrived) {
    const HeadCase& c = GetParam();
    ReadBuffer buf;
    size_t next = 0;
    auto fill = [&](bool) {
        if (next == c.arrivals.size()) return c.then;
        const std::string& bytes = c.arrivals[next++];
        buf.room();
        buf.bytes.replace(buf.end, bytes.size(), bytes);
        buf.added(bytes.size());
        return Fill::more;
    };
    Request req;
    EXPECT_EQ(read_request_head(buf, fill, req), c.result);
    if (c.result == HeadResult::ok) {
        EXPECT_EQ(buf.pending(), c.rest);
    }
}

const std::string kHead = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequestHead,
    ::testing::Values(
        HeadCase{"nothing, then the end", {}, Fill::ended, HeadResult::closed},
        // Empty lines before a request line are skipped, so a connection
        // that sends nothing else has sent no request: no reply.
        HeadCase{"an empty line, then the end", {"\r\n"}, Fill::ended, HeadResult::closed},
        HeadCase{"empty lines, then the end", {"\r\n", "\n\r\n"}, Fill::ended,
                 HeadResult::closed},
        HeadCase{"a cut-off request line", {"GET / HT"}, Fill::ended, HeadResult::bad},
        HeadCase{"a head cut off after an empty line", {"\r\nGET / HTTP/1.1\r\n"}, Fill::ended,
                 HeadResult::bad},
        HeadCase{"a head given up half-way", {"GET / HTTP/1.1\r\n"}, Fill::dropped,
                 HeadResult::closed},
        HeadCase{"empty lines before a head", {"\r\n\r\n", kHead + "NEXT"}, Fill::ended,
                 HeadResult::ok, "NEXT"},
        HeadCase{"a head in pieces", {"GE", "T /a HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, Fill::ended,
                 HeadResult::ok},
        HeadCase{"HTTP/1.1 without Host", {"GET / HTTP/1.1\r\n\r\n"}, Fill::ended,
                 HeadResult::bad},
        HeadCase{"an unknown version", {"GET / HTTP/2.0\r\n\r\n"}, Fill::ended,
                 HeadResult::bad_version},
        HeadCase{"a request line too long",
                 {"GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n"}, Fill::ended,
                 HeadResult::uri_too_long},
        HeadCase{"a header line too long",
                 {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLine, 'a') + "\r\n"},
                 Fill::ended, HeadResult::too_large}),
    NamedBy<&HeadCase::what>{});

// A connection may wait for its next request without a deadline; from its
// first byte on, an empty line included, the head must keep arriving.
TEST(ReadRequestHead, IsUnderWayFromTheFirstByte) {
    for (bool pipelined : {false, true}) {
        ReadBuffer buf;
        std::vector<std::string> arrivals = {"\r\n", "GET / HTTP/1.0\r\n", "\r\n"};
        if (pipelined) {
            buf.bytes.replace(0, 2, "\r\n");
            buf.added(2);
            arrivals.erase(arrivals.begin());
        }
        std::vector<bool> asked;
        size_t next = 0;
        auto fill = [&](bool under_way) {
            asked.push_back(under_way);
            const std::string& bytes = arrivals.at(next++);
            buf.room();
            buf.bytes.replace(buf.end, bytes.size(), bytes);
            buf.added(bytes.size());
            return Fill::more;
        };
        Request req;
        ASSERT_EQ(read_request_head(buf, fill, req), HeadResult::ok);
        std::vector<bool> expected = {false, true, true};
        if (pipelined) expected = {true, true};
        EXPECT_EQ(asked, expected) << "pipelined " << pipelined;
    }
}

// The buffer keeps the bytes not yet used, in order, as it moves and grows.
TEST(ReadBuffer, KeepsPendingBytesAcrossMovesAndGrowth) {
    ReadBuffer buf;
    std::string sent, taken;
    for (int i = 0; sent.size() < 5 * ReadBuffer::kInitialSize; ++i) {
        std::string piece(1 + i % 700, static_cast<char>('a' + i % 26));
        for (size_t done = 0; done < piece.size();) {
            const std::span<char> room = buf.room();
            size_t n = std::min(room.size(), piece.size() - done);
            ASSERT_GT(n, 0u);
            std::copy_n(piece.data() + done, n, room.data());
            buf.added(n);
            done += n;
        }
        sent += piece;
        // Take most of what is there now and then, leaving some behind.
        if (i % 3 == 0) {
            size_t n = buf.pending().size() * 3 / 4;
            taken += buf.pending().substr(0, n);
            buf.begin += n;
        }
    }
    taken += buf.pending();
    EXPECT_EQ(taken, sent);
}

}  // namespace
}  // namespace gadri::connector
