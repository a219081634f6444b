// The socket layer on Windows: Winsock sockets, which Asio opens in
// blocking mode. Winsock has no MSG_DONTWAIT, so a read that must not wait
// first asks what is there (FIONREAD, a WSAPoll of no time); only the
// connection's own thread reads its socket, so what it saw is still there
// when it reads. A shutdown from another thread is not sure to wake a wait
// on Windows, so waits end every kWaitSliceMs and the caller looks again.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "connector/socket_io.h"

namespace gadri::connector::sockets {

namespace {

constexpr int kWaitSliceMs = 250;

SOCKET handle(Socket s) {
    return static_cast<SOCKET>(s);
}

int clamp_size(size_t size) {
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

IoResult failure() {
    switch (::WSAGetLastError()) {
        case WSAEINTR:
            return {Io::interrupted};
        case WSAEWOULDBLOCK:
            return {Io::would_block};
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return {Io::reset};
        default:
            return {Io::failed};
    }
}

// Bytes that a receive would return at once; -1 on failure.
long long bytes_buffered(Socket s) {
    u_long count = 0;
    if (::ioctlsocket(handle(s), FIONREAD, &count) != 0) return -1;
    return static_cast<long long>(count);
}

// The events WSAPoll reports for input at once, or -1 on failure.
int poll_now(Socket s) {
    WSAPOLLFD p{handle(s), POLLRDNORM, 0};
    int ready = ::WSAPoll(&p, 1, 0);
    if (ready < 0) return -1;
    return ready == 0 ? 0 : p.revents;
}

}  // namespace

IoResult receive_now(Socket s, char* buf, size_t max) {
    long long buffered = bytes_buffered(s);
    if (buffered < 0) return failure();
    if (buffered == 0) {
        // Nothing buffered: the socket is readable only at its end or on an
        // error, and then the receive below returns at once.
        int events = poll_now(s);
        if (events < 0) return failure();
        if (events == 0) return {Io::would_block};
    }
    int n = ::recv(handle(s), buf, clamp_size(max), 0);
    if (n > 0) return {Io::done, static_cast<size_t>(n)};
    if (n == 0) return {Io::end};
    return failure();
}

IoResult send_some(Socket s, const char* data, size_t size, bool wait) {
    u_long on = 1, off = 0;
    if (!wait && ::ioctlsocket(handle(s), FIONBIO, &on) != 0) return failure();
    int n = ::send(handle(s), data, clamp_size(size), 0);
    IoResult result = n >= 0 ? IoResult{Io::done, static_cast<size_t>(n)} : failure();
    if (!wait) ::ioctlsocket(handle(s), FIONBIO, &off);
    return result;
}

Ready wait_readable(Socket s, int timeout_ms) {
    int slice = timeout_ms < 0 ? kWaitSliceMs : std::min(timeout_ms, kWaitSliceMs);
    WSAPOLLFD p{handle(s), POLLRDNORM, 0};
    int ready = ::WSAPoll(&p, 1, slice);
    if (ready > 0) return Ready::yes;
    if (ready == 0) return Ready::timeout;
    return ::WSAGetLastError() == WSAEINTR ? Ready::interrupted : Ready::failed;
}

bool bytes_waiting(Socket s) {
    return bytes_buffered(s) > 0;
}

bool input_ended(Socket s) {
    int events = poll_now(s);
    if (events == 0) return false;
    // Readable with nothing buffered: the end of input, or an error.
    return events < 0 || bytes_buffered(s) <= 0;
}

void shutdown_both(Socket s) {
    ::shutdown(handle(s), SD_BOTH);
}

void shutdown_send(Socket s) {
    ::shutdown(handle(s), SD_SEND);
}

void set_no_delay(Socket s) {
    BOOL one = TRUE;
    ::setsockopt(handle(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
}

void set_send_timeout(Socket s, int seconds) {
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(handle(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

std::error_code claim_port(Socket listener) {
    BOOL one = TRUE;
    if (::setsockopt(handle(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return to_generic({::WSAGetLastError(), std::system_category()});
    return {};
}

namespace {

struct Mapped {
    int wsa;
    std::errc errc;
    const char* text;
};

// Winsock's numbers are its own (WSAEADDRINUSE is 10048): the ones that a
// bind or listen gives, with the texts that Linux gives for the same errors.
constexpr Mapped kMapped[] = {
    {WSAEADDRINUSE, std::errc::address_in_use, "Address already in use"},
    {WSAEADDRNOTAVAIL, std::errc::address_not_available, "Cannot assign requested address"},
    {WSAEACCES, std::errc::permission_denied, "Permission denied"},
    {WSAEAFNOSUPPORT, std::errc::address_family_not_supported,
     "Address family not supported by protocol"},
    {WSAEINVAL, std::errc::invalid_argument, "Invalid argument"},
    {WSAEMFILE, std::errc::too_many_files_open, "Too many open files"},
    {WSAENOBUFS, std::errc::no_buffer_space, "No buffer space available"},
    {WSAENOTSOCK, std::errc::not_a_socket, "Socket operation on non-socket"},
    {WSAEINTR, std::errc::interrupted, "Interrupted system call"},
    {WSAENETDOWN, std::errc::network_down, "Network is down"},
    {WSANOTINITIALISED, std::errc::network_down, "Network is down"},
    {0, std::errc::io_error, "Input/output error"},
};

// The generic numbers (std::errc) with texts of their own: the C runtime
// that MinGW links knows no text for the socket errors ("Unknown error").
// A code of this category compares equal to its std::errc.
class SocketErrors : public std::error_category {
  public:
    const char* name() const noexcept override { return "socket"; }
    std::string message(int value) const override {
        for (const Mapped& m : kMapped)
            if (static_cast<int>(m.errc) == value) return m.text;
        return std::generic_category().message(value);
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        return {value, std::generic_category()};
    }
};

const std::error_category& socket_errors() {
    static const SocketErrors category;
    return category;
}

}  // namespace

std::error_code to_generic(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == socket_errors()) return ec;
    for (const Mapped& m : kMapped)
        if (m.wsa != 0 && ec.value() == m.wsa)
            return {static_cast<int>(m.errc), socket_errors()};
    std::error_condition c = ec.default_error_condition();
    if (c.category() == std::generic_category()) return {c.value(), socket_errors()};
    return {static_cast<int>(std::errc::io_error), socket_errors()};
}

bool out_of_sockets(const std::error_code& ec) {
    return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS;
}

// The reserve is a socket: Windows has no descriptor limit, but sockets can
// run short.
namespace {

std::intptr_t new_reserve() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

}  // namespace

Reserve::Reserve() : held_(new_reserve()) {}

Reserve::~Reserve() {
    if (held_ >= 0) ::closesocket(static_cast<SOCKET>(held_));
}

void Reserve::shed_one(Socket listener) {
    if (held_ < 0) return;
    ::closesocket(static_cast<SOCKET>(held_));
    SOCKET shed = ::accept(handle(listener), nullptr, nullptr);
    if (shed != INVALID_SOCKET) ::closesocket(shed);
    held_ = new_reserve();
}

std::string last_error_text() {
    const DWORD code = static_cast<DWORD>(::WSAGetLastError());
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length > 0) {
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                              text[length - 1] == L' ' || text[length - 1] == L'.'))
            --length;
        int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
        out.resize(static_cast<size_t>(std::max(size, 0)));
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size,
                              nullptr, nullptr);
    }
    if (text) ::LocalFree(text);
    if (out.empty()) out = "Winsock error " + std::to_string(code);
    return out;
}

}  // namespace gadri::connector::sockets
