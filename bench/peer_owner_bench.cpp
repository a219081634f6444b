// What naming a connection's owner costs: peer_owner() on one loopback
// connection, which the server calls once per accepted connection, and the
// /proc/net/tcp lookup that serves where socket diagnostics cannot be had.
// A getpeername() call is timed alongside as the price of one plain system
// call on this machine.
//
//   peer_owner_bench [calls]            (default 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/peer_owner.h"

namespace {

using namespace gadri::platform;

double microseconds_per_call(int calls, const std::function<bool()>& call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!call()) {
            std::fprintf(stderr, "a call failed\n");
            std::exit(1);
        }
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("loopback connection");
        return 1;
    }
    int accepted = ::accept(listener, nullptr, nullptr);
    const auto peer = peer_lookup::peer_socket_of(accepted);
    if (!peer) return 1;

    double owner =
        microseconds_per_call(calls, [&] { return peer_owner(accepted) == PeerOwner::this_user; });
    double proc = microseconds_per_call(calls / 100 + 1, [&] {
        return peer_lookup::lookup_in_proc_net_tcp(*peer).kind == peer_lookup::Found::owner;
    });
    double syscall = microseconds_per_call(calls, [&] {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        return ::getpeername(accepted, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    });
    std::printf("peer_owner (socket diagnostics): %.2f us per call\n", owner);
    std::printf("/proc/net/tcp lookup:            %.2f us per call\n", proc);
    std::printf("getpeername (one system call):   %.2f us per call\n", syscall);
    ::close(accepted);
    ::close(client);
    ::close(listener);
}
