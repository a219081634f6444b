// Who owns the other end of a loopback connection: the kernel's socket
// diagnostics replies and /proc/net/tcp lines as the lookup reads them, then
// real connections on this machine.
// These are the Linux lookup's tests; peer_owner_windows_test.cpp has the
// Windows one's.
#ifdef __linux__

#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "case_names.h"

namespace {

using gadri::platform::PeerOwner;
using namespace gadri::platform::peer_lookup;

Endpoint endpoint(const char* address, std::uint16_t port) {
    Endpoint e;
    unsigned char v4[4];
    if (inet_pton(AF_INET, address, v4) == 1) {
        e.address[10] = e.address[11] = 0xff;
        std::memcpy(e.address.data() + 12, v4, 4);
    } else if (inet_pton(AF_INET6, address, e.address.data()) != 1) {
        ADD_FAILURE() << "not an address: " << address;
    }
    e.port = port;
    return e;
}

// A client at 127.0.0.1:37804 connected to a listener at 127.0.0.1:48555;
// the same over IPv6, and an IPv6 socket connected to a mapped address.
const PeerSocket kPeer{endpoint("127.0.0.1", 37804), endpoint("127.0.0.1", 48555)};
const PeerSocket kPeer6{endpoint("::1", 58640), endpoint("::1", 58889)};
// The same connection seen from the accepted socket's side, with the ends swapped; the lookup must
// not take it for the peer.
const PeerSocket kOurEnd{kPeer.remote, kPeer.local};

// Renders a Found as short text so table rows compare as strings and a mismatch prints readably;
// "?" covers a kind outside the three handled.
std::string found_text(const Found& f) {
    switch (f.kind) {
        case Found::owner:
            return "owner " + std::to_string(f.uid);
        case Found::missing:
            return "missing";
        case Found::failed:
            return "failed";
    }
    return "?";
}

// ------------------------------------------------------ socket diagnostics

// The kernel's reply describing one socket with these ends, as `family`.
std::string diag_reply(std::uint8_t family, const PeerSocket& ends, std::uint32_t uid,
                       std::uint32_t inode) {
    // One netlink header followed by one inet_diag_msg, value-initialized so every field not set
    // below is zero; nlmsg_len covers both.
    struct {
        nlmsghdr header;
        inet_diag_msg msg;
    } r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.msg.idiag_family = family;
    r.msg.idiag_state = TCP_ESTABLISHED;
    // Ports are put in network byte order, as the kernel sends them.
    r.msg.id.idiag_sport = htons(ends.local.port);
    r.msg.id.idiag_dport = htons(ends.remote.port);
    // For AF_INET only the last four bytes of the mapped address go into the front of idiag_src
    // and idiag_dst. For AF_INET6 all 16 go in, so an AF_INET6 reply built from kPeer carries
    // mapped addresses.
    size_t from = family == AF_INET ? 12 : 0;
    std::memcpy(r.msg.id.idiag_src, ends.local.address.data() + from, 16 - from);
    std::memcpy(r.msg.id.idiag_dst, ends.remote.address.data() + from, 16 - from);
    r.msg.idiag_uid = uid;
    r.msg.idiag_inode = inode;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A netlink error message carrying the negated errno, the way netlink reports failures.
std::string error_reply(int error) {
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = NLMSG_ERROR;
    r.error.error = -error;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Overwrites nlmsg_len, the header's first field, in native byte order, so the stated length can
// disagree with the bytes present.
std::string with_length(std::string reply, std::uint32_t length) {
    std::memcpy(reply.data(), &length, sizeof length);
    return reply;
}

// Overwrites nlmsg_type in place, leaving the rest of the message as built.
std::string with_type(std::string reply, std::uint16_t type) {
    std::memcpy(reply.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
    return reply;
}

// One table row: the description that names the test, the raw reply bytes, the socket to look for
// and the expected found_text.
struct DiagCase {
    const char* what;
    std::string reply;
    PeerSocket peer;
    std::string found;
};

// Makes gtest print a row as its description instead of dumping its bytes.
void PrintTo(const DiagCase& c, std::ostream* os) {
    *os << c.what;
}

// Rows with uid 0 show the inode decides "no process holds it": inode 0 gives missing, a nonzero
// inode gives owner 0. ENOENT counts as missing, other errors as failed. Both ends must match, so
// our own end and the listener row miss. The last four rows give lengths that disagree with the
// bytes, including one that ends exactly at an odd length.
const DiagCase kDiagCases[] = {
    {"the peer's socket names its owner", diag_reply(AF_INET, kPeer, 1001, 50639), kPeer,
     "owner 1001"},
    {"an IPv6 peer", diag_reply(AF_INET6, kPeer6, 1001, 50642), kPeer6, "owner 1001"},
    {"an IPv6 socket on mapped addresses answers an IPv4 lookup",
     diag_reply(AF_INET6, kPeer, 1001, 50639), kPeer, "owner 1001"},
    {"root owns a socket like any user", diag_reply(AF_INET, kPeer, 0, 50639), kPeer, "owner 0"},
    {"a socket no process holds reports no owner", diag_reply(AF_INET, kPeer, 0, 0), kPeer,
     "missing"},
    {"our own end of the connection is not the peer's", diag_reply(AF_INET, kOurEnd, 1000, 50640),
     kPeer, "missing"},
    {"a listener on the peer's port is not the peer",
     diag_reply(AF_INET, {kPeer.local, endpoint("0.0.0.0", 0)}, 1000, 50638), kPeer, "missing"},
    {"no such socket", error_reply(ENOENT), kPeer, "missing"},
    {"the lookup refused", error_reply(EPERM), kPeer, "failed"},
    {"a message cut short", diag_reply(AF_INET, kPeer, 1001, 50639).substr(0, 40), kPeer, "failed"},
    {"a length past the bytes received", with_length(diag_reply(AF_INET, kPeer, 1001, 50639), 200),
     kPeer, "failed"},
    {"a length shorter than the socket's record",
     with_length(diag_reply(AF_INET, kPeer, 1001, 50639), NLMSG_HDRLEN + 20), kPeer, "failed"},
    {"a message of another kind, its length not a multiple of four",
     with_type(with_length(diag_reply(AF_INET, kPeer, 1001, 50639), NLMSG_HDRLEN + 1), 0x30)
         .substr(0, NLMSG_HDRLEN + 1),
     kPeer, "failed"},
    {"nothing", "", kPeer, "failed"},
};

class SockDiagReply : public testing::TestWithParam<DiagCase> {};

// Each row of kDiagCases runs as its own test.
TEST_P(SockDiagReply, IsReadAsTheTableSays) {
    const DiagCase& c = GetParam();
    EXPECT_EQ(found_text(parse_sock_diag_reply(c.reply, c.peer)), c.found);
}

INSTANTIATE_TEST_SUITE_P(Replies, SockDiagReply, testing::ValuesIn(kDiagCases),
                         NamedBy<&DiagCase::what>{});

// ----------------------------------------------------------- /proc/net/tcp

// Lines as a little-endian machine writes them, for the connection of kPeer
// (client port 0x93AC, listener port 0xBDAB) and of kPeer6.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// State 0A with a zero remote end is the listener; the uid column is the sixth field, before the
// timeout and inode.
constexpr const char* kListener =
    "   1: 0100007F:BDAB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "50638 1 00000000ba00bc16 100 0 0 10 0\n";
constexpr const char* kAccepted =
    "   2: 0100007F:BDAB 0100007F:93AC 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "50640 2 000000006e44eb99 20 0 1 10 -1\n";
constexpr const char* kClient =
    "   5: 0100007F:93AC 0100007F:BDAB 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "50639 2 00000000c50b0453 20 0 0 10 -1\n";
// Same ends as kClient but in state 06 with uid 0 and inode 0; the expected "missing" shows such a
// line is never taken as the owner.
constexpr const char* kClientClosed =
    "   6: 0100007F:93AC 0100007F:BDAB 06 00000000:00000000 03:00000917 00000000     0        0 "
    "0 3 00000000664ac557\n";
// A tcp6 line with kClient's ports and inode-bearing owner, written over the mapped form of the
// IPv4 addresses.
constexpr const char* kClientMapped =
    "   1: 0000000000000000FFFF00000100007F:93AC 0000000000000000FFFF00000100007F:BDAB 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 50645 1 00000000a69acc6d 20 0 0 10 -1\n";
constexpr const char* kClient6 =
    "   2: 00000000000000000000000001000000:E510 00000000000000000000000001000000:E609 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 50642 2 00000000a3ec7f1b 20 0 0 10 -1\n";

struct ProcCase {
    const char* what;
    std::string table;
    PeerSocket peer;
    std::string found;
};

void PrintTo(const ProcCase& c, std::ostream* os) {
    *os << c.what;
}

// A std::string head, so the rows below can join string literals with '+'.
const std::string kHead = kHeading;
// Without the heading line the read fails, while a heading with no lines is simply missing. The
// malformed rows, one cut short and one with a non-hex digit, are skipped without hiding the valid
// line after them.
const ProcCase kProcCases[] = {
    {"the peer's line names its owner", kHead + kListener + kAccepted + kClient, kPeer,
     "owner 1001"},
    {"an IPv6 peer in tcp6", kHead + kClient6, kPeer6, "owner 1001"},
    {"an IPv6 socket on mapped addresses", kHead + kClientMapped, kPeer, "owner 1001"},
    {"only our own end and the listener", kHead + kListener + kAccepted, kPeer, "missing"},
    {"the peer in TIME_WAIT", kHead + kAccepted + kClientClosed, kPeer, "missing"},
    {"lines that do not parse are passed over",
     kHead + "   5: 0100007F:93AC 0100007F:BDAB 01\n" +
         "   5: 0100007G:93AC 0100007F:BDAB 01 00000000:00000000 00:00000000 00000000  1001 0 7\n" +
         kClient,
     kPeer, "owner 1001"},
    {"no lines", kHead, kPeer, "missing"},
    {"no heading", "", kPeer, "failed"},
};

class ProcNetTcp : public testing::TestWithParam<ProcCase> {};

TEST_P(ProcNetTcp, IsReadAsTheTableSays) {
    // The address columns are 32-bit words printed in the machine's native order, so these fixed
    // lines match only on a little-endian machine.
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the lines are a little-endian machine's";
    const ProcCase& c = GetParam();
    EXPECT_EQ(found_text(find_in_proc_net_tcp(c.table, c.peer)), c.found);
}

INSTANTIATE_TEST_SUITE_P(Lines, ProcNetTcp, testing::ValuesIn(kProcCases),
                         NamedBy<&ProcCase::what>{});

// ---------------------------------------------------- real connections here

class Fd {
  public:
    // Owns one descriptor and closes it on reset or destruction; copying is deleted so only one
    // owner ever closes it, and -1 means none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    ~Fd() { reset(); }
    Fd& operator=(const Fd&) = delete;
    // Closes the held descriptor before taking the new one.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A listener on `listen_at`, a client connected to it at `connect_to`, and
// the accepted socket. Empty when this machine has no such address.
struct Loopback {
    // Members are destroyed in reverse order, so the accepted socket closes first and the listener
    // last.
    Fd listener, client, accepted;
};

// The zeroed address leaves port 0, so bind gets a free port, which getsockname reads back and the
// client reuses on connect_to. Any failure, including a missing IPv6 loopback or socket()
// returning -1 and then failing bind, returns false so the caller can skip.
bool make_loopback(const char* listen_at, const char* connect_to, Loopback& out) {
    auto address = [](const char* text, sockaddr_storage& sa, socklen_t& len) {
        std::memset(&sa, 0, sizeof sa);
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            len = sizeof *in;
        } else {
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            in6->sin6_family = AF_INET6;
            len = sizeof *in6;
        }
    };
    sockaddr_storage sa;
    socklen_t len;
    address(listen_at, sa, len);
    out.listener.reset(::socket(sa.ss_family, SOCK_STREAM, 0));
    if (::bind(out.listener.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(out.listener.get(), 4) != 0 ||
        ::getsockname(out.listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    // The port stays in network order and is copied straight into the client's address.
    std::uint16_t port = sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(sa).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(sa).sin6_port;
    address(connect_to, sa, len);
    if (sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(sa).sin_port = port;
    else
        reinterpret_cast<sockaddr_in6&>(sa).sin6_port = port;
    out.client.reset(::socket(sa.ss_family, SOCK_STREAM, 0));
    if (::connect(out.client.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return false;
    out.accepted.reset(::accept(out.listener.get(), nullptr, nullptr));
    return out.accepted.get() >= 0;
}

struct LinkCase {
    const char* what;
    const char* listen_at;
    const char* connect_to;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.what;
}

// The dual-stack row yields an IPv6 accepted socket on mapped addresses. The last row has an IPv6
// client reach an IPv4 listener through a mapped address.
const LinkCase kLinks[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1"},
    {"IPv4 client of a dual-stack listener", "::", "127.0.0.1"},
    {"IPv6 client on a mapped address of an IPv4 listener", "127.0.0.1", "::ffff:127.0.0.1"},
};

class PeerOwnerHere : public testing::TestWithParam<LinkCase> {
  protected:
    // Skips when the loopback cannot be made. The ASSERT stops the test if the accepted socket's
    // other end cannot be read.
    void SetUp() override {
        if (!make_loopback(GetParam().listen_at, GetParam().connect_to, link_))
            GTEST_SKIP() << "no " << GetParam().what << " loopback on this machine";
        auto peer = peer_socket_of(link_.accepted.get());
        ASSERT_TRUE(peer);
        peer_ = *peer;
    }
    Loopback link_;
    PeerSocket peer_;
};

// The client lives in this process, so both lookups and peer_owner must name the effective uid,
// which peer_owner reports as this_user.
TEST_P(PeerOwnerHere, BothLookupsNameThisUserAsTheClientsOwner) {
    const std::string me = "owner " + std::to_string(::geteuid());
    EXPECT_EQ(found_text(lookup_by_sock_diag(peer_)), me);
    EXPECT_EQ(found_text(lookup_in_proc_net_tcp(peer_)), me);
    EXPECT_EQ(gadri::platform::peer_owner(link_.accepted.get()), PeerOwner::this_user);
}

// Closing the client leaves no process holding its end, so both lookups say missing and peer_owner
// gives unknown rather than this_user.
TEST_P(PeerOwnerHere, AClientThatClosedItsSocketHasNoOwner) {
    link_.client.reset();
    EXPECT_EQ(found_text(lookup_by_sock_diag(peer_)), "missing");
    EXPECT_EQ(found_text(lookup_in_proc_net_tcp(peer_)), "missing");
    EXPECT_EQ(gadri::platform::peer_owner(link_.accepted.get()), PeerOwner::unknown);
}

INSTANTIATE_TEST_SUITE_P(Links, PeerOwnerHere, testing::ValuesIn(kLinks),
                         NamedBy<&LinkCase::what>{});

// A socket with no connection has no other end to look up, so the answer is unknown.
TEST(PeerOwner, IsUnknownForASocketThatIsNotConnected) {
    Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(gadri::platform::peer_owner(unconnected.get()), PeerOwner::unknown);
}

}  // namespace

#endif  // __linux__
