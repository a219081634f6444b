// The lookup on Windows: the system's TCP table names the process that holds
// the peer's socket (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL), and that
// process's token names its user, which is compared with this process's.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>

#include "common/peer_owner.h"

namespace gadri::platform {

namespace peer_lookup {

namespace {

std::uint16_t port_of(DWORD network_order) {
    return ntohs(static_cast<u_short>(network_order));
}

// The table of `family` as the system returns it. The table may grow between
// the call that asks for its size and the one that fills it: ask again.
std::optional<std::vector<unsigned char>> raw_table(ULONG family) {
    std::vector<unsigned char> buf(16384);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buf.resize(static_cast<size_t>(size) + 4096);
    }
    return std::nullopt;
}

// Both ends in IPv4: the peer's socket is an IPv4 one, or an IPv6 one
// connected to a mapped address; look in the IPv4 table first.
bool both_v4(const PeerSocket& peer) {
    return peer.local.is_v4() && peer.remote.is_v4();
}

}  // namespace

Found find_in_tcp_rows(const TcpRow* rows, size_t count, const PeerSocket& peer) {
    for (size_t i = 0; i < count; ++i) {
        const TcpRow& row = rows[i];
        if (!(row.ends.local == peer.local && row.ends.remote == peer.remote)) continue;
        // A socket that no process holds any more (TIME_WAIT, or closed and
        // lingering) is listed with process 0, the idle process.
        if (row.pid == 0) return {Found::missing};
        Found found{Found::owner};
        found.pid = row.pid;
        return found;
    }
    return {Found::missing};
}

std::optional<std::vector<TcpRow>> read_tcp_table(int family) {
    auto raw = raw_table(static_cast<ULONG>(family));
    if (!raw) return std::nullopt;
    std::vector<TcpRow> rows;
    if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw->data());
        rows.reserve(table->dwNumEntries);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = table->table[i];
            rows.push_back({{endpoint_v4(&r.dwLocalAddr, port_of(r.dwLocalPort)),
                             endpoint_v4(&r.dwRemoteAddr, port_of(r.dwRemotePort))},
                            r.dwOwningPid});
        }
    } else {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw->data());
        rows.reserve(table->dwNumEntries);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
            rows.push_back({{endpoint_v6(r.ucLocalAddr, port_of(r.dwLocalPort)),
                             endpoint_v6(r.ucRemoteAddr, port_of(r.dwRemotePort))},
                            r.dwOwningPid});
        }
    }
    return rows;
}

}  // namespace peer_lookup

namespace {

using namespace peer_lookup;

// The process that holds `peer`'s socket, from the system's tables.
Found lookup(const PeerSocket& peer) {
    const int families[] = {both_v4(peer) ? AF_INET : 0, AF_INET6};
    bool any_read = false;
    for (int family : families) {
        if (family == 0) continue;
        auto rows = read_tcp_table(family);
        if (!rows) continue;
        any_read = true;
        Found found = find_in_tcp_rows(rows->data(), rows->size(), peer);
        if (found.kind == Found::owner) return found;
    }
    return {any_read ? Found::missing : Found::failed};
}

struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID in a token, as the bytes of a TOKEN_USER.
std::optional<std::vector<unsigned char>> token_user(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buf(size);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
    return buf;
}

std::optional<std::vector<unsigned char>> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    Handle owned(token);
    return token_user(token);
}

PSID sid_of(std::vector<unsigned char>& token_user_bytes) {
    return reinterpret_cast<TOKEN_USER*>(token_user_bytes.data())->User.Sid;
}

}  // namespace

PeerOwner peer_owner(NativeSocket socket) noexcept {
    try {
        auto peer = peer_socket_of(socket);
        if (!peer) return PeerOwner::unknown;
        Found found = lookup(*peer);
        if (found.kind != Found::owner) return PeerOwner::unknown;
        if (found.pid == ::GetCurrentProcessId()) return PeerOwner::this_user;
        Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, found.pid));
        // Another user's process is normally closed to this one: its user
        // cannot be named.
        if (!process) return PeerOwner::unknown;
        // The table was read before the process was opened: the process
        // named may have ended and its number gone to a new one. While the
        // handle is open the number cannot be reused, so a second look
        // that still names it proves the handle is the socket's holder.
        Found again = lookup(*peer);
        if (again.kind != Found::owner || again.pid != found.pid) return PeerOwner::unknown;
        auto theirs = process_user(process.get());
        if (!theirs) return PeerOwner::unknown;
        static auto* mine = new std::optional<std::vector<unsigned char>>(
            process_user(::GetCurrentProcess()));
        if (!*mine) return PeerOwner::unknown;
        return ::EqualSid(sid_of(*theirs), sid_of(**mine)) ? PeerOwner::this_user
                                                           : PeerOwner::other_user;
    } catch (...) {
        return PeerOwner::unknown;
    }
}

}  // namespace gadri::platform
