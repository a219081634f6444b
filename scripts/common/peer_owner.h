// Whose process is at the other end of a loopback connection. The connector
// acts with the user's own login, so it serves only the user's own programs:
// on a machine shared by several accounts, any of them can reach 127.0.0.1,
// and the system's socket tables are the only witness to who connected.
//
// A port to another system changes this file's implementation only; the
// pieces in `peer_lookup` are each system's lookup, exposed for its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gadri::platform {

// A connected socket as the system hands it out: a descriptor, or on
// Windows a SOCKET handle.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

enum class PeerOwner {
    this_user,   // the peer's socket belongs to this process's user
    other_user,  // it belongs to another user of this machine
    unknown,     // nobody can be named: treat as not this user
};

// Says who owns the other end of `socket`, a TCP connection that a listener of
// this process accepted. The owner is the user who created the peer's socket,
// compared with this process's effective user id (on Windows: the user of the
// process that holds the peer's socket, compared with this process's user).
// The answer is unknown when
// the peer is not on this machine, when its socket is no longer held by any
// process (closed already, or lingering in TIME_WAIT), or when the system's
// socket tables (or on Windows, the holder's process) cannot be read. Costs a few system calls; call it once per
// connection. Thread-safe; never throws.
PeerOwner peer_owner(NativeSocket socket) noexcept;

namespace peer_lookup {

// One end of a TCP connection. IPv4 addresses are held in their IPv6-mapped
// form (::ffff:a.b.c.d), so that a dual-stack socket and an IPv4 one compare
// equal; `port` is in host order.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    bool is_v4() const;
};

// An IPv4 address (in network order) and port as an Endpoint, and an IPv6 one.
Endpoint endpoint_v4(const void* four_bytes, std::uint16_t port);
Endpoint endpoint_v6(const void* sixteen_bytes, std::uint16_t port);

// The peer's socket, named from its own side: `local` is the peer's address
// (the remote end of the accepted socket), `remote` is the listener's.
struct PeerSocket {
    Endpoint local;
    Endpoint remote;
};

// The ends of an accepted socket, turned round to name the peer's socket, or
// nothing when the system cannot say or the socket is not TCP over IP.
std::optional<PeerSocket> peer_socket_of(NativeSocket socket);

struct Found {
    enum Kind {
        owner,    // `uid` owns the peer's socket (on Windows: process `pid` holds it)
        missing,  // no process holds such a socket
        failed,   // the table cannot be read or makes no sense: try another
    } kind = failed;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
};

#ifdef _WIN32

// One row of the system's TCP table (GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_ALL, of either family): its two ends, and the process
// that holds it (0 when none does).
struct TcpRow {
    PeerSocket ends;
    std::uint32_t pid = 0;
};

// The process that holds `peer` among `rows`, by the same rules as on
// Linux: the ends must be exactly the ones asked for, and a socket that no
// process holds (pid 0: closed, TIME_WAIT) is missing.
Found find_in_tcp_rows(const TcpRow* rows, size_t count, const PeerSocket& peer);

// The rows of the running system's TCP table of `family` (AF_INET or
// AF_INET6); nothing when it cannot be read.
std::optional<std::vector<TcpRow>> read_tcp_table(int family);

#else

// The socket-diagnostics (NETLINK_SOCK_DIAG, inet_diag) request for the exact
// lookup of `peer`, as the bytes of one netlink message numbered `sequence`.
std::string sock_diag_request(const PeerSocket& peer, std::uint32_t sequence);

// Reads the kernel's answer to sock_diag_request. A socket is the peer's
// only when its ends are exactly the ones asked for and it is connected; one
// that no process holds any more (no inode: closed, TIME_WAIT) is missing,
// since the kernel reports no owner for it.
Found parse_sock_diag_reply(std::string_view reply, const PeerSocket& peer);

// Finds `peer` in the text of /proc/net/tcp or /proc/net/tcp6, with the
// same rules as parse_sock_diag_reply.
Found find_in_proc_net_tcp(std::string_view table, const PeerSocket& peer);

// The two lookups against the running system. The first keeps one netlink
// socket open for the process.
Found lookup_by_sock_diag(const PeerSocket& peer);
Found lookup_in_proc_net_tcp(const PeerSocket& peer);

#endif

}  // namespace peer_lookup

}  // namespace gadri::platform
