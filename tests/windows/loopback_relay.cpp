// A loopback relay for the tests under Wine: listens on 127.0.0.1 and
// forwards each connection, byte for byte in both directions, to a port on
// 127.0.0.1, one thread per direction. The end of one side's input is passed
// on as a half-close (shutdown of sending), so a client that half-closes is
// served as it would be directly; a failure on either side ends both.
//
//   loopback_relay TARGET_PORT [LISTEN_PORT]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections.
//
// Why it exists: the connector serves only programs of its own user, and
// finds them through the system's TCP table. Wine names the process of a
// connection only when that process is a Wine process holding the socket's
// descriptor, so a Linux client (curl, Python) is never named and is
// refused. Through this relay, the connector's peer is a Wine process, as a
// browser on Windows would be, and the check is the real one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Copies from `from` to `to` until `from` ends, then half-closes `to`.
// Returns false when either side failed.
bool pump(SOCKET from, SOCKET to) {
    char buf[65536];
    while (true) {
        int n = ::recv(from, buf, sizeof buf, 0);
        if (n == 0) {
            ::shutdown(to, SD_SEND);
            return true;
        }
        if (n < 0) return false;
        for (int sent = 0; sent < n;) {
            int m = ::send(to, buf + sent, n - sent, 0);
            if (m <= 0) return false;
            sent += m;
        }
    }
}

void relay(SOCKET client, unsigned short target_port) {
    SOCKET upstream = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = loopback(target_port);
    if (upstream == INVALID_SOCKET ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (upstream != INVALID_SOCKET) ::closesocket(upstream);
        ::closesocket(client);
        return;
    }
    // Wine names a connection's process only once that process holds the
    // socket's descriptor itself, which it does from its first send or
    // receive on, and the connector asks as soon as it accepts: send nothing
    // at once (nothing goes on the wire), before the receiving thread starts.
    ::send(upstream, "", 0, 0);
    std::thread back([client, upstream] {
        if (!pump(upstream, client)) {
            ::shutdown(client, SD_BOTH);
            ::shutdown(upstream, SD_BOTH);
        }
    });
    if (!pump(client, upstream)) {
        ::shutdown(client, SD_BOTH);
        ::shutdown(upstream, SD_BOTH);
    }
    back.join();
    ::closesocket(upstream);
    ::closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: loopback_relay TARGET_PORT [LISTEN_PORT]\n");
        return 2;
    }
    const auto target_port = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto listen_port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at = loopback(listen_port);
    int length = sizeof at;
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        std::fprintf(stderr, "loopback_relay: cannot listen (error %d)\n", ::WSAGetLastError());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", ntohs(at.sin_port));
    std::fflush(stdout);
    while (true) {
        SOCKET client = ::accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        std::thread(relay, client, target_port).detach();
    }
}
