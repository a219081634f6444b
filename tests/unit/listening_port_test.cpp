// The listening port is the connector's alone while it listens: a second
// server, or another program's socket, cannot bind it, and the failure reads
// as "Address already in use" where the launcher and main compare it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "connector/http_server.h"
#include "connector/socket_io.h"
#include "loopback_sockets.h"

namespace {

using namespace gadri::connector;

struct NoHeaders : ReplyHeaders {
    void append(std::string&, const gadri::connector::Request&) const override {}
};

std::unique_ptr<Server> bound_server(std::uint16_t port) {
    auto server = std::make_unique<Server>([](Exchange&) {}, std::make_shared<NoHeaders>());
    server->bind("127.0.0.1", port);
    return server;
}

TEST(ListeningPort, ASecondServerOnThePortFailsWithAddressInUse) {
    auto first = bound_server(0);
    try {
        bound_server(first->port());
        FAIL() << "the second bind succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_STREQ(e.what(), "Address already in use");
    }
}

// Another program that asks to share the address still cannot bind it. On
// Windows, where such a request takes over a port bound without
// SO_EXCLUSIVEADDRUSE, the system refuses it with WSAEACCES; Linux never
// shares a port that is listened on and says EADDRINUSE. (Wine refuses it
// either way, so there the option itself is checked below.)
TEST(ListeningPort, AnotherProgramsSocketCannotShareThePort) {
    auto server = bound_server(0);
    test_sockets::Pair unused;
    ASSERT_TRUE(test_sockets::make_pair(unused));  // starts Winsock
    test_sockets::Socket other(test_sockets::to_native(::socket(AF_INET, SOCK_STREAM, 0)));
    int one = 1;
    ASSERT_EQ(::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR,
                           reinterpret_cast<const char*>(&one), sizeof one),
              0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->port());
    EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
#ifdef _WIN32
    EXPECT_EQ(::WSAGetLastError(), WSAEACCES);
#else
    EXPECT_EQ(errno, EADDRINUSE);
#endif
}

#ifdef _WIN32
TEST(ListeningPort, TheListenerIsHeldWithExclusiveAddressUse) {
    test_sockets::Pair unused;
    ASSERT_TRUE(test_sockets::make_pair(unused));
    test_sockets::Socket listener(test_sockets::to_native(::socket(AF_INET, SOCK_STREAM, 0)));
    ASSERT_FALSE(sockets::claim_port(listener.get()));
    BOOL exclusive = FALSE, shared = TRUE;
    int size = sizeof exclusive;
    ASSERT_EQ(::getsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<char*>(&exclusive), &size),
              0);
    size = sizeof shared;
    ASSERT_EQ(::getsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR,
                           reinterpret_cast<char*>(&shared), &size),
              0);
    EXPECT_TRUE(exclusive);
    EXPECT_FALSE(shared);
}
#endif

}  // namespace
