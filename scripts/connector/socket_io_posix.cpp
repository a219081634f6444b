// The socket layer on POSIX systems: descriptors, MSG_DONTWAIT, poll.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connector/socket_io.h"

namespace gadri::connector::sockets {

namespace {

// Maps a call that moved nothing to an Io, reading errno at once after it: a 0 result is the
// peer's end.
IoResult failure(ssize_t n) {
    if (n == 0) return {Io::end};
    if (errno == EINTR) return {Io::interrupted};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::would_block};
    if (errno == ECONNRESET) return {Io::reset};
    return {Io::failed};
}

}  // namespace

IoResult receive_now(Socket s, char* buf, size_t max) {
    ssize_t n = ::recv(s, buf, max, MSG_DONTWAIT);
    // Only a positive count is done; 0 goes to failure(), which reports end.
    if (n > 0) return {Io::done, static_cast<size_t>(n)};
    return failure(n);
}

IoResult send_some(Socket s, const char* data, size_t size, bool wait) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. With `wait` the send blocks
    // up to SO_SNDTIMEO, and running out of time gives EAGAIN, so would_block.
    ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    // A size of 0 gives done with 0 bytes, not end.
    if (n >= 0) return {Io::done, static_cast<size_t>(n)};
    return failure(n);
}

Ready wait_readable(Socket s, int timeout_ms) {
    pollfd pfd{s, POLLIN, 0};
    // Any negative time-out becomes -1, poll's unbounded wait.
    int ready = ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready > 0) return Ready::yes;
    if (ready == 0) return Ready::timeout;
    return errno == EINTR ? Ready::interrupted : Ready::failed;
}

bool bytes_waiting(Socket s) {
    char c;
    // MSG_PEEK leaves the byte in place for the thread that reads the socket.
    return ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool input_ended(Socket s) {
    char c;
    ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // A 0 peek is an orderly close; any error but would-block or interrupt counts as ended; a
    // waiting byte or EAGAIN does not.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shutdown_both(Socket s) {
    ::shutdown(s, SHUT_RDWR);
}

void shutdown_send(Socket s) {
    ::shutdown(s, SHUT_WR);
}

void set_no_delay(Socket s) {
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_send_timeout(Socket s, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::error_code claim_port(Socket listener) {
    int one = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return {errno, std::generic_category()};
    return {};
}

std::error_code to_generic(const std::error_code& ec) {
    // Asio reports the system's error numbers in a category of its own.
    return {ec.value(), std::generic_category()};
}

bool out_of_sockets(const std::error_code& ec) {
    // EMFILE is this process's limit, ENFILE the system's.
    return ec.value() == EMFILE || ec.value() == ENFILE;
}

// O_CLOEXEC keeps the reserve out of child processes; held_ is -1 if the open fails.
Reserve::Reserve() : held_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

Reserve::~Reserve() {
    if (held_ >= 0) ::close(static_cast<int>(held_));
}

void Reserve::shed_one(Socket listener) {
    if (held_ < 0) return;
    ::close(static_cast<int>(held_));
    // Closing the reserve first frees the descriptor this accept needs.
    int shed = ::accept(listener, nullptr, nullptr);
    if (shed >= 0) ::close(shed);
    // If this open fails, held_ stays -1 and later calls to shed_one do nothing.
    held_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::string last_error_text() {
    // This reads errno, so nothing that can change errno may run between the failed call and this
    // one.
    return std::strerror(errno);
}

}  // namespace gadri::connector::sockets
