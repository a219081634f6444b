#include "common/peer_owner.h"

// The lookup on Linux: the kernel's socket diagnostics, else /proc/net/tcp.
#if !defined(__linux__)
#error "peer_owner: this system needs its own lookup of a connection's peer"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace gadri::platform {

namespace peer_lookup {

namespace {

// Both ends in IPv4: the peer's socket is looked up in the IPv4 family, where
// the kernel also finds an IPv6 socket connected to a mapped address.
bool both_v4(const PeerSocket& peer) {
    return peer.local.is_v4() && peer.remote.is_v4();
}

// The two ends that an inet_diag socket id names, `src` being the socket's own.
PeerSocket ends_of(std::uint8_t family, const inet_diag_sockid& id) {
    if (family == AF_INET)
        return {endpoint_v4(id.idiag_src, ntohs(id.idiag_sport)),
                endpoint_v4(id.idiag_dst, ntohs(id.idiag_dport))};
    return {endpoint_v6(id.idiag_src, ntohs(id.idiag_sport)), endpoint_v6(id.idiag_dst, ntohs(id.idiag_dport))};
}

// A socket of the table stands for the peer when its ends are the ones asked
// for; its owner counts only while a process holds it (a socket without an
// inode, such as one in TIME_WAIT, is reported with user 0 whoever made it).
Found judge(const PeerSocket& ends, const PeerSocket& peer, std::uint32_t uid,
            std::uint64_t inode) {
    if (!(ends.local == peer.local && ends.remote == peer.remote) || inode == 0)
        return {Found::missing};
    return {Found::owner, uid};
}

// /proc/net/tcp writes an address as the hexadecimal text of each 32-bit
// word in memory order read as a host integer, and the port in host order:
// "0100007F:1F90" is 127.0.0.1:8080 on a little-endian machine.
std::optional<Endpoint> parse_proc_endpoint(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon), port_hex = text.substr(colon + 1);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    unsigned char bytes[16];
    for (size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        auto [end, ec] =
            std::from_chars(hex.data() + word * 8, hex.data() + word * 8 + 8, value, 16);
        if (ec != std::errc() || end != hex.data() + word * 8 + 8) return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (ec != std::errc() || end != port_hex.data() + port_hex.size() || port_hex.size() != 4)
        return std::nullopt;
    return hex.size() == 8 ? endpoint_v4(bytes, port) : endpoint_v6(bytes, port);
}

template <typename Int>
bool parse_decimal(std::string_view text, Int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The blank-separated fields of one line, up to `max`.
size_t split_fields(std::string_view line, std::string_view* fields, size_t max) {
    size_t n = 0, i = 0;
    while (n < max) {
        i = line.find_first_not_of(' ', i);
        if (i == std::string_view::npos) break;
        size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        fields[n++] = line.substr(i, end - i);
        i = end;
    }
    return n;
}

std::optional<std::string> read_proc_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string sock_diag_request(const PeerSocket& peer, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    auto& r = message.request;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(peer.local.port);
    r.id.idiag_dport = htons(peer.remote.port);
    if (both_v4(peer)) {
        r.sdiag_family = AF_INET;
        std::memcpy(r.id.idiag_src, peer.local.address.data() + 12, 4);
        std::memcpy(r.id.idiag_dst, peer.remote.address.data() + 12, 4);
    } else {
        r.sdiag_family = AF_INET6;
        std::memcpy(r.id.idiag_src, peer.local.address.data(), 16);
        std::memcpy(r.id.idiag_dst, peer.remote.address.data(), 16);
    }
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

Found parse_sock_diag_reply(std::string_view reply, const PeerSocket& peer) {
    size_t offset = 0;
    while (offset < reply.size() && reply.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, reply.data() + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > reply.size() - offset) return {};
        std::string_view body =
            reply.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        if (header.nlmsg_type == NLMSG_ERROR) {
            int error = 0;
            if (body.size() < sizeof error) return {};
            std::memcpy(&error, body.data(), sizeof error);
            // The kernel says ENOENT for a socket it does not have.
            return {error == -ENOENT ? Found::missing : Found::failed};
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            inet_diag_msg msg;
            if (body.size() < sizeof msg) return {};
            std::memcpy(&msg, body.data(), sizeof msg);
            if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return {};
            return judge(ends_of(msg.idiag_family, msg.id), peer, msg.idiag_uid, msg.idiag_inode);
        }
        if (header.nlmsg_type == NLMSG_DONE) return {Found::missing};
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return {};
}

Found find_in_proc_net_tcp(std::string_view table, const PeerSocket& peer) {
    size_t eol = table.find('\n');
    if (eol == std::string_view::npos) return {};
    // After the heading: "sl local_address rem_address st queues timer
    // retransmits uid timeout inode ...", one socket a line.
    for (size_t start = eol + 1; start < table.size();) {
        eol = table.find('\n', start);
        if (eol == std::string_view::npos) eol = table.size();
        std::string_view line = table.substr(start, eol - start);
        start = eol + 1;
        std::string_view f[10];
        if (split_fields(line, f, 10) < 10) continue;
        auto local = parse_proc_endpoint(f[1]), remote = parse_proc_endpoint(f[2]);
        std::uint32_t uid = 0;
        std::uint64_t inode = 0;
        if (!local || !remote || !parse_decimal(f[7], uid) || !parse_decimal(f[9], inode)) continue;
        if (*local == peer.local && *remote == peer.remote)
            return judge({*local, *remote}, peer, uid, inode);
    }
    return {Found::missing};
}

namespace {

// The process's one socket-diagnostics socket, opened at first use and kept:
// a lookup then costs one send and one receive, and needs no descriptor of
// its own when the process runs short of them. Lookups take turns on it. A
// reply carries its request's sequence number, so that a late answer to an
// abandoned lookup is passed over.
class SockDiagSocket {
  public:
    Found lookup(const PeerSocket& peer) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return {};
        Found found = exchange(peer, ++sequence_);
        if (found.kind == Found::failed) {
            // Whatever went wrong, the next lookup starts on a fresh socket.
            ::close(fd_);
            fd_ = -1;
        }
        return found;
    }

  private:
    Found exchange(const PeerSocket& peer, std::uint32_t sequence) {
        const std::string request = sock_diag_request(peer, sequence);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(fd_, request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size())) return {};
        // The kernel answers while it takes the request, so the reply is
        // normally there at once; the wait only bounds the odd case.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        alignas(nlmsghdr) char reply[8192];
        while (true) {
            ssize_t got = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return {};
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                pollfd p{fd_, POLLIN, 0};
                if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR))
                    return {};
                continue;
            }
            nlmsghdr header{};
            if (static_cast<size_t>(got) >= sizeof header) {
                std::memcpy(&header, reply, sizeof header);
                if (header.nlmsg_seq != sequence) continue;
            }
            return parse_sock_diag_reply({reply, static_cast<size_t>(got)}, peer);
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace

Found lookup_by_sock_diag(const PeerSocket& peer) {
    // Never destroyed: connection threads may still look up while the
    // process exits.
    static auto* socket = new SockDiagSocket;
    return socket->lookup(peer);
}

Found lookup_in_proc_net_tcp(const PeerSocket& peer) {
    // An IPv4 connection is listed in tcp, or in tcp6 when the peer's socket
    // is an IPv6 one connected to a mapped address.
    const char* tables[] = {both_v4(peer) ? "/proc/net/tcp" : nullptr, "/proc/net/tcp6"};
    bool any_read = false;
    for (const char* path : tables) {
        if (!path) continue;
        auto table = read_proc_file(path);
        if (!table) continue;
        any_read = true;
        Found found = find_in_proc_net_tcp(*table, peer);
        if (found.kind == Found::owner) return found;
    }
    return {any_read ? Found::missing : Found::failed};
}

}  // namespace peer_lookup

PeerOwner peer_owner(NativeSocket socket) noexcept {
    using namespace peer_lookup;
    try {
        auto peer = peer_socket_of(socket);
        if (!peer) return PeerOwner::unknown;
        Found found = lookup_by_sock_diag(*peer);
        // The socket tables of /proc serve where socket diagnostics are not
        // to be had.
        if (found.kind == Found::failed) found = lookup_in_proc_net_tcp(*peer);
        if (found.kind != Found::owner) return PeerOwner::unknown;
        return found.uid == static_cast<std::uint32_t>(::geteuid()) ? PeerOwner::this_user
                                                                    : PeerOwner::other_user;
    } catch (...) {
        return PeerOwner::unknown;
    }
}

}  // namespace gadri::platform
