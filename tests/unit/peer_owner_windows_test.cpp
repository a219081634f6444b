// Who owns the other end of a loopback connection, on Windows: rows of the
// system's TCP table as the lookup reads them, then real connections.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <string>

#include "case_names.h"
#include "common/peer_owner.h"
#include "loopback_sockets.h"

namespace {

using gadri::platform::PeerOwner;
using namespace gadri::platform::peer_lookup;

Endpoint v4(unsigned char last, std::uint16_t port) {
    const unsigned char a[4] = {127, 0, 0, last};
    return endpoint_v4(a, port);
}

const PeerSocket kPeer{v4(1, 37804), v4(1, 48555)};
const PeerSocket kOurEnd{kPeer.remote, kPeer.local};

std::string found_text(const Found& f) {
    switch (f.kind) {
        case Found::owner:
            return "process " + std::to_string(f.pid);
        case Found::missing:
            return "missing";
        case Found::failed:
            return "failed";
    }
    return "?";
}

struct RowsCase {
    const char* what;
    std::vector<TcpRow> rows;
    std::string found;
};

const RowsCase kRowsCases[] = {
    {"the peer's row names its process",
     {{{v4(1, 48555), {}}, 40}, {kOurEnd, 40}, {kPeer, 7312}},
     "process 7312"},
    {"a row that no process holds (TIME_WAIT) names none", {{kPeer, 0}}, "missing"},
    {"our own end is not the peer's", {{kOurEnd, 40}}, "missing"},
    {"another address with the same ports is not the peer's",
     {{{v4(2, 37804), v4(1, 48555)}, 99}},
     "missing"},
    {"no rows", {}, "missing"},
};

void PrintTo(const RowsCase& c, std::ostream* os) {
    *os << c.what;
}

class TcpRows : public testing::TestWithParam<RowsCase> {};

TEST_P(TcpRows, AreReadAsTheTableSays) {
    const RowsCase& c = GetParam();
    EXPECT_EQ(found_text(find_in_tcp_rows(c.rows.data(), c.rows.size(), kPeer)), c.found);
}

INSTANTIATE_TEST_SUITE_P(Rows, TcpRows, testing::ValuesIn(kRowsCases), NamedBy<&RowsCase::what>{});

// A client of this process is this user's. (Wine names a connection's
// process only once the process has used the socket itself: the client
// sends nothing first, which puts nothing on the wire.)
TEST(PeerOwnerHere, AClientOfThisProcessIsThisUsers) {
    test_sockets::Pair link;
    ASSERT_TRUE(test_sockets::make_pair(link));
    ASSERT_TRUE(test_sockets::send_text(link.client.get(), ""));
    EXPECT_EQ(gadri::platform::peer_owner(link.accepted.get()), PeerOwner::this_user);
}

TEST(PeerOwnerHere, AClientThatClosedItsSocketHasNoOwner) {
    test_sockets::Pair link;
    ASSERT_TRUE(test_sockets::make_pair(link));
    ASSERT_TRUE(test_sockets::send_text(link.client.get(), ""));
    link.client.reset();
    EXPECT_EQ(gadri::platform::peer_owner(link.accepted.get()), PeerOwner::unknown);
}

TEST(PeerOwner, IsUnknownForASocketThatIsNotConnected) {
    test_sockets::Pair link;
    ASSERT_TRUE(test_sockets::make_pair(link));
    EXPECT_EQ(gadri::platform::peer_owner(link.listener.get()), PeerOwner::unknown);
}

}  // namespace

#endif  // _WIN32
