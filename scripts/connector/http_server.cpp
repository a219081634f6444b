#include "connector/http_server.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "common/peer_owner.h"
#include "common/platform.h"
#include "common/reason_phrase.h"
#include "connector/connection_registry.h"
#include "connector/framing.h"
#include "connector/messages.h"
#include "connector/socket_io.h"

namespace gadri::connector {

namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProduct = "GadriNadiroConnector/3";

const std::string& server_line() {
    static const std::string line = std::string("Server: ") + kProduct + " Asio/" +
                                    std::to_string(ASIO_VERSION / 100000) + "." +
                                    std::to_string(ASIO_VERSION / 100 % 1000) + "." +
                                    std::to_string(ASIO_VERSION % 100) + "\r\n";
    return line;
}

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// The Date header line. Formatting a date costs more than the rest of a tiny
// reply, so each thread keeps the line of the current second.
void append_date_line(std::string& out) {
    thread_local std::time_t cached_second = -1;
    thread_local char line[64];
    thread_local size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::string date = http_date_now();
        length =
            static_cast<size_t>(std::snprintf(line, sizeof line, "Date: %s\r\n", date.c_str()));
        cached_second = now;
    }
    out.append(line, length);
}

// The refusal of a request from another user's process.
const std::string& other_user_reply() {
    static const std::string text = [] {
        Json body = Json::object();
        body["ok"] = false;
        body["message"] = messages::kOnlyThisUser;
        return json_text(body);
    }();
    return text;
}

// The status line, then the Server and Date lines that every reply carries.
void append_reply_start(std::string& out, int status) {
    out += "HTTP/1.1 "sv;
    append_number(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n"sv;
    out += server_line();
    append_date_line(out);
}

}  // namespace

// ---------------------------------------------------------------- connection

class Connection {
  public:
    Connection(asio::ip::tcp::socket socket, std::uint16_t port)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), port_(port) {
        slot_.fd = fd_;
        slot_.since.store(now_ms(), std::memory_order_relaxed);
    }

    ConnectionSlot& slot() { return slot_; }

    void serve(const Handler& handler, const ReplyHeaders& reply_headers);

    // Refuses a connection for which there is no room, without reading it.
    void refuse_no_room();

    // Body bytes: first what the head reader over-read, then the socket.
    // Throws std::runtime_error on a read error, when no byte has come for
    // kStallSeconds, when the body falls below its floor pace, and when the
    // connection was closed to make room (it is then of no more use).
    size_t read_body(char* buf, size_t max) {
        if (std::string_view over = buf_.pending(); !over.empty()) {
            size_t n = std::min(max, over.size());
            std::memcpy(buf, over.data(), n);
            buf_.begin += n;
            slot_.pace.add(n);
            return n;
        }
        size_t got = 0;
        switch (receive(buf, max, Wait::body, got)) {
            case Read::data:
                slot_.pace.add(got);
                return got;
            case Read::end:
                if (slot_.state.load() == kEvicted) drop(messages::kClosedForNewConnection);
                return 0;
            case Read::stalled:
                drop(messages::read_stalled(kStallSeconds));
            case Read::too_slow:
                drop(messages::body_too_slow(kBodyWindowMs / 1000, kMinBodyBytesPerWindow / 1024));
            case Read::error:
                break;
        }
        throw std::runtime_error(messages::read_failed(sockets::last_error_text()));
    }

    // The handler's first read of the body, and the read that ends it: in
    // between the connection counts as reading a body. Throws
    // std::runtime_error when it was closed to make room.
    void begin_body() {
        slot_.pace.start(now_ms());
        if (!enter(kBusy, kBody)) drop(messages::kClosedForNewConnection);
    }
    void end_body() {
        if (!enter(kBody, kBusy)) drop(messages::kClosedForNewConnection);
    }

    // A handler waits for its turn to read the body (on), or has it (off).
    // False when the connection was closed to make room meanwhile.
    bool queue(bool on) {
        if (on ? enter(kBusy, kQueued) : enter(kQueued, kBusy)) return true;
        broken_ = true;
        return false;
    }

    // True once no byte can come: the connection was closed to make room,
    // or the client closed it.
    bool dropped() {
        if (slot_.state.load() == kEvicted) {
            broken_ = true;
            return true;
        }
        return sockets::input_ended(fd_);
    }

    // Writes all bytes; throws std::runtime_error when they cannot be sent.
    // Writes nothing on a connection that is of no more use.
    void write_all(std::string_view bytes) {
        while (!bytes.empty() && !broken_) {
            sockets::IoResult r = sockets::send_some(fd_, bytes.data(), bytes.size(), true);
            if (r.status == sockets::Io::interrupted) continue;
            if (r.status != sockets::Io::done) {
                broken_ = true;
                throw std::runtime_error(messages::write_failed(sockets::last_error_text()));
            }
            bytes.remove_prefix(r.bytes);
        }
    }

    // The buffer a reply is built in, emptied; reused from reply to reply.
    std::string& reply_buffer() {
        reply_.clear();
        return reply_;
    }

  private:
    enum class Read { data, end, stalled, too_slow, error };
    // How long a read may wait: for ever (a kept-alive connection between
    // requests), kStallSeconds for the next byte (a head), or that and the
    // body's floor pace.
    enum class Wait { forever, stall, body };

    HeadResult read_head(Request& req);
    Fill fill_head(bool under_way);
    Read receive(char* buf, size_t max, Wait wait, size_t& got);
    bool enter(int from, int to);
    // Marks the connection as of no more use and fails the read.
    [[noreturn]] void drop(const std::string& why) {
        broken_ = true;
        sockets::shutdown_both(fd_);
        throw std::runtime_error(why);
    }
  public:
    // Writes a plain-text refusal with "Connection: close"; the connection
    // is of no more use after it. With `linger`, the client's further bytes
    // are drained a while so that the refusal reaches it.
    void refuse(int status, std::string_view text, bool linger = true);

  private:
    void lingering_close();

    asio::ip::tcp::socket socket_;
    sockets::Socket fd_;
    std::uint16_t port_;
    ConnectionSlot slot_;
    ReadBuffer buf_;
    std::string reply_;
    bool broken_ = false;
};

bool Connection::enter(int from, int to) {
    slot_.since.store(now_ms(), std::memory_order_relaxed);
    return slot_.state.compare_exchange_strong(from, to);
}

Connection::Read Connection::receive(char* buf, size_t max, Wait wait, size_t& got) {
    // Take what is there first: the bytes are usually there already, and
    // this saves the wait.
    const std::int64_t stall_at = now_ms() + kStallSeconds * 1000;
    while (true) {
        sockets::IoResult r = sockets::receive_now(fd_, buf, max);
        switch (r.status) {
            case sockets::Io::done:
                got = r.bytes;
                return Read::data;
            case sockets::Io::end:
            case sockets::Io::reset:
                return Read::end;
            case sockets::Io::interrupted:
                continue;
            case sockets::Io::failed:
                return Read::error;
            case sockets::Io::would_block:
                break;
        }
        // Closed to make room: a wait that the shutdown did not end ends here.
        if (slot_.state.load() == kEvicted) return Read::end;
        int timeout = -1;
        if (wait != Wait::forever) {
            std::int64_t now = now_ms();
            if (wait == Wait::body && !slot_.pace.keep_up(now)) return Read::too_slow;
            if (now >= stall_at) return Read::stalled;
            timeout = static_cast<int>(stall_at - now);
            if (wait == Wait::body) {
                std::int64_t left = slot_.pace.ms_to_shortfall(now);
                if (left >= 0 && left < timeout) timeout = static_cast<int>(left);
            }
        }
        // A wait that ends without input loops back: the checks above say
        // whether the stall or the window has run out.
        if (sockets::wait_readable(fd_, timeout) == sockets::Ready::failed) return Read::error;
    }
}

HeadResult Connection::read_head(Request& req) {
    // Bytes of a pipelined request put it under way at once.
    if (!buf_.pending().empty() && !enter(kIdle, kHead)) return HeadResult::closed;
    return read_request_head(buf_, [this](bool under_way) { return fill_head(under_way); }, req);
}

// More bytes of a head. The connection is new or idle until a byte of the
// next request is here, and waits for it without a deadline; from then on
// the head must keep arriving.
Fill Connection::fill_head(bool under_way) {
    size_t got = 0;
    const std::span<char> room = buf_.room();
    Read r = receive(room.data(), room.size(), under_way ? Wait::stall : Wait::forever, got);
    if (r != Read::data) {
        if (r == Read::stalled || slot_.state.load() == kEvicted) return Fill::dropped;
        return Fill::ended;
    }
    buf_.added(got);
    if (!under_way) {
        int waited = slot_.state.load();
        if ((waited != kIdle && waited != kFresh) || !enter(waited, kHead)) return Fill::dropped;
    }
    return Fill::more;
}

void Connection::refuse(int status, std::string_view text, bool linger) {
    std::string body(text);
    body += "\n";
    std::string& reply = reply_buffer();
    append_reply_start(reply, status);
    reply += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "sv;
    append_number(reply, body.size());
    reply += "\r\n\r\n"sv;
    reply += body;
    if (linger) {
        try {
            write_all(reply);
            lingering_close();
        } catch (const std::exception&) {
        }
    } else {
        // Never wait on a connection that is refused for want of room.
        (void)sockets::send_some(fd_, reply.data(), reply.size(), false);
    }
    broken_ = true;
}

void Connection::refuse_no_room() {
    refuse(503, messages::kTooManyConnections, false);
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client reads it. Stop sending, then drain what
// the client is still sending for a short while. The socket itself closes
// when the connection ends.
void Connection::lingering_close() {
    sockets::shutdown_send(fd_);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    size_t drained = 0;
    while (drained < (8u << 20)) {
        sockets::IoResult r = sockets::receive_now(fd_, buf_.bytes.data(), buf_.bytes.size());
        if (r.status == sockets::Io::done) {
            drained += r.bytes;
            continue;
        }
        if (r.status != sockets::Io::would_block && r.status != sockets::Io::interrupted) break;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (sockets::wait_readable(fd_, static_cast<int>(left)) == sockets::Ready::failed) break;
    }
}

void Connection::serve(const Handler& handler, const ReplyHeaders& reply_headers) {
    // Only the user's own programs are served: another account on this
    // machine must not act with the user's login. A peer whose owner cannot
    // be named is closed without a reply.
    const platform::PeerOwner owner = platform::peer_owner(fd_);
    if (owner == platform::PeerOwner::unknown) return;
    sockets::set_no_delay(fd_);
    // A reply the client does not take for this long ends the connection.
    sockets::set_send_timeout(fd_, kStallSeconds);
    while (true) {
        Request req;
        switch (read_head(req)) {
            case HeadResult::ok:
                break;
            case HeadResult::closed:
                return;
            case HeadResult::bad:
                refuse(400, messages::kBadRequest);
                return;
            case HeadResult::too_large:
                refuse(431, messages::kHeaderTooLarge);
                return;
            case HeadResult::uri_too_long:
                refuse(414, messages::kUriTooLong);
                return;
            case HeadResult::bad_version:
                refuse(505, messages::kVersionNotSupported);
                return;
        }
        // From here on the request is at work: no deadline but the body's
        // own, and closed to make room only while it waits for its turn to
        // read the body or reads it behind the floor's pace.
        if (!enter(kHead, kBusy)) return;
        if (owner != platform::PeerOwner::this_user) {
            Exchange(std::move(req), this, 0, port_, reply_headers)
                .respond_json_text(403, other_user_reply());
            lingering_close();
            return;
        }
        const bool stays_open = keep_alive(req);
        const BodyFraming framing = frame_body(req);
        Exchange exchange(std::move(req), this, framing.length, port_, reply_headers);
        try {
            handler(exchange);
        } catch (...) {
            // A failure that escaped the handler: no reply, connection closed.
            return;
        }
        if (!exchange.responded() || broken_) return;
        // A body left unread would be taken for the next request: close.
        if (!framing.known || !exchange.body().at_end()) {
            lingering_close();
            return;
        }
        if (!stays_open || !enter(kBusy, kIdle)) return;
    }
}

size_t BodyStream::read_some(char* buf, size_t max) {
    if (consumed_ >= limit_ || max == 0) return 0;
    if (!started_) {
        started_ = true;
        conn_->begin_body();
    }
    std::uint64_t left = limit_ - consumed_;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(max, left));
    size_t n = conn_->read_body(buf, want);
    consumed_ += n;
    if (consumed_ >= limit_) conn_->end_body();
    return n;
}

bool BodyStream::waiting(bool on) {
    return conn_->queue(on);
}

bool BodyStream::dropped() {
    return conn_->dropped();
}

// ------------------------------------------------------------------- replies

void Exchange::refuse(int status, std::string_view text) {
    responded_ = true;
    conn_->refuse(status, text);
}

void Exchange::respond(int status, const Json& body) {
    respond_json_text(status, status == 204 ? std::string() : json_text(body));
}

void Exchange::respond_json_text(int status, std::string_view payload) {
    responded_ = true;
    if (status == 204) payload = {};
    std::string& out = conn_->reply_buffer();
    out.reserve(payload.size() + 640);
    append_reply_start(out, status);
    out += "Content-Type: application/json; charset=utf-8\r\n"sv;
    reply_headers_.append(out, request_);
    out += "Content-Length: "sv;
    append_number(out, payload.size());
    out += "\r\n\r\n"sv;
    out += payload;
    conn_->write_all(out);
}

// -------------------------------------------------------------------- server

struct Server::Impl {
    Handler handler;
    std::shared_ptr<const ReplyHeaders> reply_headers;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

Server::Server(Handler handler, std::shared_ptr<const ReplyHeaders> reply_headers)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->reply_headers = std::move(reply_headers);
}

Server::~Server() = default;

void Server::bind(const std::string& address, std::uint16_t port) {
    try {
        asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
        auto& acc = impl_->acceptor;
        acc.open(ep.protocol());
        if (std::error_code ec = sockets::claim_port(acc.native_handle())) throw std::system_error(ec);
        acc.bind(ep);
        acc.listen(asio::socket_base::max_listen_connections);
    } catch (const std::system_error& e) {
        // Callers compare with std::errc and need not know Asio or the
        // system's own numbers.
        throw std::system_error(sockets::to_generic(e.code()));
    }
}

std::uint16_t Server::port() const {
    return impl_->acceptor.local_endpoint().port();
}

void Server::serve_forever() {
#ifdef __GLIBC__
    // Blocks of 1 MiB and more (read buffers, the text of a form) come
    // straight from the system and go back to it when freed. By default the
    // allocator raises that threshold after the first such block is freed,
    // and the blocks of forms read earlier then stay with the process in
    // the arenas of the threads that read them.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // (Windows' heap has no such moving threshold: blocks beyond its fixed
    // one, under 1 MiB, come from VirtualAlloc and go back when freed.)
    // One descriptor per connection: allow as many as the system lets this
    // process have, and keep half of them for the work the requests do
    // (service connections, temporary files).
    size_t bound = kMaxConnections;
    if (auto limit = platform::raise_open_file_limit(); limit && *limit / 2 < bound)
        bound = std::max<size_t>(static_cast<size_t>(*limit / 2), 1);
    // Shared with the connection threads, which may outlive this call.
    auto registry = std::make_shared<ConnectionRegistry>(bound);
    auto handler = std::make_shared<const Handler>(impl_->handler);
    std::shared_ptr<const ReplyHeaders> reply_headers = impl_->reply_headers;
    const std::uint16_t port = this->port();
    const sockets::Socket listener = impl_->acceptor.native_handle();
    sockets::Reserve reserve;

    while (true) {
        asio::error_code ec;
        asio::ip::tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (sockets::out_of_sockets(ec)) {
                // Out of descriptors. Act only for a connection that waits.
                if (sockets::wait_readable(listener, 100) != sockets::Ready::yes) continue;
                if (!registry->evict_idle()) reserve.shed_one(listener);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto conn = std::make_unique<Connection>(std::move(socket), port);
        if (!registry->admit(&conn->slot())) {
            conn->refuse_no_room();
            continue;
        }
        Connection* raw = conn.release();
        try {
            std::thread([raw, registry, handler, reply_headers] {
                std::unique_ptr<Connection> owned(raw);
                try {
                    owned->serve(*handler, *reply_headers);
                } catch (...) {
                    // The peer went away while a reply was written.
                }
                registry->remove(&owned->slot());
            }).detach();
        } catch (const std::system_error&) {
            // No thread could be started: the connection closes unserved.
            registry->remove(&raw->slot());
            delete raw;
        }
    }
}

std::string http_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

}  // namespace gadri::connector
