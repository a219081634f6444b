// Connected pairs of loopback TCP sockets for tests, on every system, and
// the few calls the tests make on them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string_view>

#include "common/peer_owner.h"

namespace test_sockets {

using gadri::platform::NativeSocket;

#ifdef _WIN32
// kNone is the value an empty handle holds. On Windows it is INVALID_SOCKET cast to NativeSocket,
// so Socket compares against a single sentinel on every system.
inline constexpr NativeSocket kNone = static_cast<NativeSocket>(INVALID_SOCKET);
inline void close_socket(NativeSocket s) {
    ::closesocket(static_cast<SOCKET>(s));
}
inline NativeSocket to_native(SOCKET s) {
    return static_cast<NativeSocket>(s);
}
#else
inline constexpr NativeSocket kNone = -1;
inline void close_socket(NativeSocket s) {
    ::close(s);
}
// On POSIX a socket is already an int descriptor, so it passes through unchanged.
inline NativeSocket to_native(int s) {
    return s;
}
#endif

// This is true only if one send call takes the whole text. A short send counts as a failure and is
// not retried.
inline bool send_text(NativeSocket s, std::string_view text) {
    return ::send(s, text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
}

// A socket that closes itself.
class Socket {
  public:
    explicit Socket(NativeSocket s = kNone) : s_(s) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    // Closes the handle held, if there is one, before taking the new one. Called with no argument
    // it leaves the Socket empty, and the destructor relies on that.
    void reset(NativeSocket s = kNone) {
        if (s_ != kNone) close_socket(s_);
        s_ = s;
    }
    NativeSocket get() const { return s_; }

  private:
    NativeSocket s_;
};

// A client connected to a listener on 127.0.0.1, and the accepted end.
struct Pair {
    Socket listener, client, accepted;
};

// Binds a listener to port 0 on loopback, so the system picks a free port. getsockname reads that
// port back into the same address, the client connects to it, and accept takes the server end. The
// connect finishes before accept because the listen backlog queues it. The function returns false
// at the first failing step; sockets already made stay owned by out and close with it.
inline bool make_pair(Pair& out) {
#ifdef _WIN32
    // The lambda runs only on the first call. If startup fails, every later call also returns
    // false.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    out.listener.reset(to_native(::socket(AF_INET, SOCK_STREAM, 0)));
    if (out.listener.get() == kNone ||
        ::bind(out.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(out.listener.get(), 4) != 0 ||
        ::getsockname(out.listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    out.client.reset(to_native(::socket(AF_INET, SOCK_STREAM, 0)));
    if (out.client.get() == kNone ||
        ::connect(out.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    out.accepted.reset(to_native(::accept(out.listener.get(), nullptr, nullptr)));
    return out.accepted.get() != kNone;
}

}  // namespace test_sockets
