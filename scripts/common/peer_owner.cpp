// The pieces of the peer lookup that every system shares: the ends of an
// accepted socket, in one form for IPv4 and IPv6.
#include "common/peer_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace gadri::platform::peer_lookup {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Converts the port to host order; families other than IPv4 and IPv6 give nothing.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        return endpoint_v4(&in.sin_addr, ntohs(in.sin_port));
    }
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        return endpoint_v6(&in6.sin6_addr, ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

}  // namespace

Endpoint endpoint_v4(const void* four_bytes, std::uint16_t port) {
    Endpoint e;
    // The mapped form lets an IPv4 socket's Endpoint compare equal to the same address seen on a
    // dual-stack socket.
    std::memcpy(e.address.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(e.address.data() + 12, four_bytes, 4);
    e.port = port;
    return e;
}

Endpoint endpoint_v6(const void* sixteen_bytes, std::uint16_t port) {
    Endpoint e;
    std::memcpy(e.address.data(), sixteen_bytes, 16);
    e.port = port;
    return e;
}

// True for any address with the mapped prefix, whether built by endpoint_v4 or received as
// ::ffff:a.b.c.d on an IPv6 socket.
bool Endpoint::is_v4() const {
    return std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::optional<PeerSocket> peer_socket_of(NativeSocket socket) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
#ifdef _WIN32
    const SOCKET s = static_cast<SOCKET>(socket);
#else
    const int s = socket;
#endif
    // If either call fails, for example on a socket that is no longer connected, there is no
    // answer.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::nullopt;
    // The ends are swapped to name the peer's socket from its own side: our peer address is the
    // peer's local end, and our own address is its remote end.
    auto local = endpoint_of(theirs), remote = endpoint_of(mine);
    if (!local || !remote) return std::nullopt;
    return PeerSocket{*local, *remote};
}

}  // namespace gadri::platform::peer_lookup
