#include "connector/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "service/http_client.h"

namespace gadri::connector {

namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProduct = "GadriNadiroConnector/3";

// Connections being closed to make room still hold a thread each until they
// notice; the acceptor waits for most of them to end before it adds more.
constexpr size_t kMaxEvicting = 64;

const std::string& server_line() {
    static const std::string line = std::string("Server: ") + kProduct + " Asio/" +
                                    std::to_string(ASIO_VERSION / 100000) + "." +
                                    std::to_string(ASIO_VERSION / 100 % 1000) + "." +
                                    std::to_string(ASIO_VERSION % 100) + "\r\n";
    return line;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// True when a comma-separated header value lists `token`.
bool has_token(std::string_view value, std::string_view token) {
    size_t i = 0;
    while (i <= value.size()) {
        size_t comma = value.find(',', i);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(i, comma - i);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        i = comma + 1;
    }
    return false;
}

// Form-encoded text: "+" is a space, percent escapes are UTF-8 bytes.
std::string form_decode(std::string_view s) {
    std::string spaced(s);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_with_replacement(percent_decode(spaced));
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

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// What a connection is doing, as far as making room goes. Only the
// connection's own thread moves it out of idle or head (and only with a
// compare-and-swap, so that it cannot race the acceptor); only the acceptor
// moves it to evicted.
enum SlotState : int { kIdle, kHead, kBusy, kEvicted };

struct Slot {
    int fd = -1;
    std::atomic<int> state{kIdle};
    std::atomic<std::int64_t> since{0};  // when the current state began, ms
    size_t index = 0;                    // place in Registry::slots_, under its lock
};

// The open connections. The acceptor consults it for each new connection; a
// connection's thread leaves it before its socket closes, so that the
// acceptor never shuts down a descriptor that has been reused.
class Registry {
  public:
    explicit Registry(size_t bound) : bound_(bound) {}

    // Adds a new connection, closing another first when the bound is
    // reached: the longest-idle one, else the one that has waited longest on
    // an unfinished head. False when every connection is at work: refuse.
    bool admit(Slot* slot) {
        std::unique_lock lock(mutex_);
        gone_.wait_for(lock, std::chrono::milliseconds(200),
                       [&] { return evicting_ < kMaxEvicting; });
        if (slots_.size() - evicting_ >= bound_ && !evict_locked(kIdle) && !evict_locked(kHead))
            return false;
        slot->index = slots_.size();
        slots_.push_back(slot);
        return true;
    }

    // Closes the longest-idle connection, for want of descriptors. False
    // when no connection is idle.
    bool evict_idle() {
        std::lock_guard lock(mutex_);
        return evict_locked(kIdle);
    }

    void remove(Slot* slot) {
        std::lock_guard lock(mutex_);
        if (slot->state.load() == kEvicted && evicting_ > 0) {
            --evicting_;
            gone_.notify_all();
        }
        slots_.back()->index = slot->index;
        slots_[slot->index] = slots_.back();
        slots_.pop_back();
    }

  private:
    bool evict_locked(int state) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            Slot* oldest = nullptr;
            std::int64_t oldest_since = 0;
            for (Slot* s : slots_) {
                if (s->state.load(std::memory_order_relaxed) != state) continue;
                std::int64_t since = s->since.load(std::memory_order_relaxed);
                if (!oldest || since < oldest_since) {
                    oldest = s;
                    oldest_since = since;
                }
            }
            if (!oldest) return false;
            int expected = state;
            if (oldest->state.compare_exchange_strong(expected, kEvicted)) {
                ++evicting_;
                // Wakes the connection's thread out of its read; it ends and
                // closes the socket.
                ::shutdown(oldest->fd, SHUT_RDWR);
                return true;
            }
            // It moved on meanwhile: look again.
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable gone_;
    std::vector<Slot*> slots_;
    size_t evicting_ = 0;
    size_t bound_;
};

}  // namespace

// ---------------------------------------------------------------- connection

class Connection {
  public:
    Connection(asio::ip::tcp::socket socket, std::uint16_t port)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), port_(port) {
        slot_.fd = fd_;
        slot_.since.store(now_ms(), std::memory_order_relaxed);
        buf_.resize(kInitialBuffer);
    }

    Slot& slot() { return slot_; }

    void serve(const Handler& handler);

    // Refuses a connection for which there is no room, without reading it.
    void refuse_no_room();

    // Body bytes: first what the head reader over-read, then the socket.
    // Throws std::runtime_error on a read error, and when no byte has come
    // for kStallSeconds (the connection is then of no more use).
    size_t read_body(char* buf, size_t max) {
        if (begin_ < end_) {
            size_t n = std::min(max, end_ - begin_);
            std::memcpy(buf, buf_.data() + begin_, n);
            begin_ += n;
            return n;
        }
        size_t got = 0;
        switch (receive(buf, max, true, got)) {
            case Read::data:
                return got;
            case Read::end:
                return 0;
            case Read::stalled:
                broken_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                throw std::runtime_error("读取请求超时：" + std::to_string(kStallSeconds) +
                                         " 秒内未收到数据");
            case Read::error:
                break;
        }
        throw std::runtime_error(std::string("读取请求失败：") + std::strerror(errno));
    }

    // Writes all bytes; throws std::runtime_error when they cannot be sent.
    // Writes nothing on a connection that is of no more use.
    void write_all(std::string_view bytes) {
        while (!bytes.empty() && !broken_) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                broken_ = true;
                throw std::runtime_error(std::string("写入回复失败：") + std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // The buffer a reply is built in, emptied; reused from reply to reply.
    std::string& reply_buffer() {
        reply_.clear();
        return reply_;
    }

  private:
    static constexpr size_t kInitialBuffer = 4096;

    enum class Read { data, end, stalled, error };

    HeadResult read_head(Request& req);
    Read fill(bool deadline);
    Read receive(char* buf, size_t max, bool deadline, size_t& got);
    bool enter(int from, int to);
    void refuse(int status, std::string_view text, bool linger = true);
    void lingering_close();

    asio::ip::tcp::socket socket_;
    int fd_;
    std::uint16_t port_;
    Slot slot_;
    std::string buf_;  // bytes read and not yet used lie in [begin_, end_)
    size_t begin_ = 0, end_ = 0;
    std::string reply_;
    bool broken_ = false;
};

bool Connection::enter(int from, int to) {
    slot_.since.store(now_ms(), std::memory_order_relaxed);
    return slot_.state.compare_exchange_strong(from, to);
}

Connection::Read Connection::receive(char* buf, size_t max, bool deadline, size_t& got) {
    // With a deadline, try first without waiting: the bytes are usually
    // there already, and this saves the poll.
    int flags = deadline ? MSG_DONTWAIT : 0;
    while (true) {
        ssize_t n = ::recv(fd_, buf, max, flags);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Read::data;
        }
        if (n == 0) return Read::end;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return Read::end;
        if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return Read::error;
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, kStallSeconds * 1000);
        if (ready == 0) return Read::stalled;
        if (ready < 0 && errno != EINTR) return Read::error;
    }
}

Connection::Read Connection::fill(bool deadline) {
    if (end_ == buf_.size()) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        } else {
            buf_.resize(buf_.size() * 2);
        }
    }
    size_t got = 0;
    Read r = receive(buf_.data() + end_, buf_.size() - end_, deadline, got);
    end_ += got;
    return r;
}

namespace {

// Scans `view` for the end of a request head, resuming at `i` (the scan
// position) and `line_start` (the start of the current line), both relative
// to the view. Returns nullopt while more bytes are needed, else the outcome;
// on `ok`, `used` is the head's length with its blank line, and the head's
// lines stand in view.substr(0, line_start).
std::optional<HeadResult> scan_head(std::string_view view, size_t& i, size_t& line_start,
                                    size_t& used) {
    while (i < view.size()) {
        const void* nl = std::memchr(view.data() + i, '\n', view.size() - i);
        if (!nl) {
            i = view.size();
            break;
        }
        i = static_cast<size_t>(static_cast<const char*>(nl) - view.data());
        std::string_view line = view.substr(line_start, i - line_start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_start == 0 && line.size() > kMaxRequestLine) return HeadResult::uri_too_long;
        if (line_start != 0 && line.size() > kMaxHeaderLine) return HeadResult::too_large;
        ++i;
        if (line.empty() && line_start != 0) {
            used = i;
            return HeadResult::ok;
        }
        line_start = i;
    }
    if (line_start == 0 && i > kMaxRequestLine + 1) return HeadResult::uri_too_long;
    if (i - line_start > kMaxHeaderLine + 1 || i > kMaxHeadBytes) return HeadResult::too_large;
    return std::nullopt;
}

// Empty lines before a request line are tolerated.
void skip_empty_lines(const std::string& buf, size_t& begin, size_t end) {
    while (begin < end && (buf[begin] == '\r' || buf[begin] == '\n')) ++begin;
}

// Reads the request line and header lines of a complete head.
HeadResult parse_request_head(std::string_view head, Request& req);

}  // namespace

HeadResult read_request_head(std::string& buf, size_t& pos, const std::function<bool()>& fill,
                             Request& req) {
    size_t i = 0, line_start = 0, used = 0;
    bool any = false;
    while (true) {
        if (line_start == 0 && i == 0) skip_empty_lines(buf, pos, buf.size());
        any = any || pos < buf.size();
        std::string_view view(buf.data() + pos, buf.size() - pos);
        if (auto r = scan_head(view, i, line_start, used)) {
            if (*r != HeadResult::ok) return *r;
            pos += used;
            return parse_request_head(view.substr(0, line_start), req);
        }
        if (!fill()) return any ? HeadResult::bad : HeadResult::closed;
    }
}

HeadResult Connection::read_head(Request& req) {
    // The connection is idle until a byte of the next request is here; from
    // then on the head must keep arriving. Pipelined bytes count at once.
    bool under_way = begin_ < end_;
    if (under_way && !enter(kIdle, kHead)) return HeadResult::closed;
    // Offsets are relative to begin_, which fill() may move.
    size_t i = 0, line_start = 0, used = 0;
    while (true) {
        if (line_start == 0 && i == 0) skip_empty_lines(buf_, begin_, end_);
        std::string_view view(buf_.data() + begin_, end_ - begin_);
        if (auto r = scan_head(view, i, line_start, used)) {
            if (*r != HeadResult::ok) return *r;
            begin_ += used;
            return parse_request_head(view.substr(0, line_start), req);
        }
        Read r = fill(under_way);
        if (r != Read::data) {
            if (!under_way || slot_.state.load() == kEvicted) return HeadResult::closed;
            return r == Read::stalled ? HeadResult::closed : HeadResult::bad;
        }
        if (!under_way) {
            if (!enter(kIdle, kHead)) return HeadResult::closed;
            under_way = true;
        }
    }
}

namespace {

HeadResult parse_request_head(std::string_view head, Request& req) {
    // Request line.
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return HeadResult::bad;
    req.method.assign(line.substr(0, sp1));
    req.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version.assign(line.substr(sp2 + 1));
    if (req.method.empty() || req.target.empty() || req.target.find(' ') != std::string::npos)
        return HeadResult::bad;
    if (req.version.rfind("HTTP/", 0) != 0) return HeadResult::bad;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        std::string_view v(req.version);
        v.remove_prefix(5);
        size_t dot = v.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size())
            return HeadResult::bad;
        for (char c : v)
            if (c != '.' && (c < '0' || c > '9')) return HeadResult::bad;
        return HeadResult::bad_version;
    }

    // Header lines.
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view h = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) continue;
        if ((h.front() == ' ' || h.front() == '\t') && !req.headers.empty()) {
            // Obsolete line folding: continue the previous value.
            std::string_view more = h;
            while (!more.empty() && (more.front() == ' ' || more.front() == '\t'))
                more.remove_prefix(1);
            req.headers.back().second += " ";
            req.headers.back().second += more;
            continue;
        }
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadResult::bad;
        std::string_view name = h.substr(0, colon);
        for (char c : name)
            if (c == ' ' || c == '\t') return HeadResult::bad;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (req.headers.size() >= kMaxHeaderCount) return HeadResult::too_large;
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    auto [path, query] = route_path(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    return HeadResult::ok;
}

}  // namespace

void Connection::refuse(int status, std::string_view text, bool linger) {
    std::string body(text);
    body += "\n";
    std::string& reply = reply_buffer();
    reply += "HTTP/1.1 ";
    append_number(reply, static_cast<std::uint64_t>(status));
    reply += ' ';
    reply += service::reason_phrase(status);
    reply += "\r\n";
    reply += server_line();
    append_date_line(reply);
    reply += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "sv;
    append_number(reply, body.size());
    reply += "\r\n\r\n"sv;
    reply += body;
    if (linger) {
        try {
            write_all(reply);
        } catch (const std::exception&) {
            return;
        }
        lingering_close();
    } else {
        // Never wait on a connection that is refused for want of room.
        (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void Connection::refuse_no_room() {
    refuse(503, "Too many connections", false);
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client reads it. Stop sending, then drain what
// the client is still sending for a short while. The socket itself closes
// when the connection ends.
void Connection::lingering_close() {
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    size_t drained = 0;
    while (drained < (8u << 20)) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

namespace {

// Content-Length field lines that disagree are combined into one list value,
// as HTTP allows for a repeated field. No reader takes "5, 7" for a length,
// so the framing and the handler both refuse it, rather than each believing
// a different line.
void combine_content_lengths(Request& req) {
    auto& headers = req.headers;
    auto first = std::find_if(headers.begin(), headers.end(),
                              [](const auto& h) { return iequals(h.first, "Content-Length"); });
    if (first == headers.end()) return;
    for (auto it = std::next(first); it != headers.end();) {
        if (!iequals(it->first, "Content-Length")) {
            ++it;
            continue;
        }
        if (it->second != first->second) {
            first->second += ", ";
            first->second += it->second;
        }
        it = headers.erase(it);
    }
}

// The length of a request's body, as far as the framing goes.
struct BodyFraming {
    std::uint64_t length = 0;
    // False when where the body ends cannot be known: a Transfer-Encoding,
    // or a Content-Length that is not a count of bytes (not integer text,
    // negative, or lines that disagree). The handler sees no body, and the
    // connection closes after the reply.
    bool known = true;
};

BodyFraming frame_body(Request& req) {
    combine_content_lengths(req);
    if (req.find_header("Transfer-Encoding")) return {0, false};
    const std::string* cl = req.find_header("Content-Length");
    if (!cl) return {};
    auto n = parse_integer_text(*cl);
    if (!n || n->negative) return {0, false};
    return {static_cast<std::uint64_t>(n->clamped()), true};
}

}  // namespace

void Connection::serve(const Handler& handler) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reply the client does not take for this long ends the connection.
    timeval send_timeout{kStallSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    while (true) {
        Request req;
        switch (read_head(req)) {
            case HeadResult::ok:
                break;
            case HeadResult::closed:
                return;
            case HeadResult::bad:
                refuse(400, "Bad request");
                return;
            case HeadResult::too_large:
                refuse(431, "Request header fields too large");
                return;
            case HeadResult::uri_too_long:
                refuse(414, "Request-URI too long");
                return;
            case HeadResult::bad_version:
                refuse(505, "HTTP version not supported");
                return;
        }
        // From here on the request is at work: never evicted, no deadline
        // but the body's own.
        if (!enter(kHead, kBusy)) return;
        if (req.method != "GET" && req.method != "POST" && req.method != "OPTIONS") {
            refuse(501, "Unsupported method");
            return;
        }

        bool keep_alive;
        const std::string* connection = req.find_header("Connection");
        if (req.version == "HTTP/1.0")
            keep_alive = connection && has_token(*connection, "keep-alive");
        else
            keep_alive = !(connection && has_token(*connection, "close"));

        const BodyFraming framing = frame_body(req);
        Exchange exchange(std::move(req), this, framing.length, port_);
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
        if (!keep_alive) return;
        slot_.since.store(now_ms(), std::memory_order_relaxed);
        slot_.state.store(kIdle);
    }
}

size_t BodyStream::read_some(char* buf, size_t max) {
    if (consumed_ >= limit_ || max == 0) return 0;
    std::uint64_t left = limit_ - consumed_;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(max, left));
    size_t n = conn_->read_body(buf, want);
    consumed_ += n;
    return n;
}

// ------------------------------------------------------------------- replies

std::optional<std::string> Request::header(std::string_view name) const {
    if (const std::string* v = find_header(name)) return *v;
    return std::nullopt;
}

const std::string* Request::find_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

bool is_local_host(const Request& request, std::uint16_t port) {
    const std::string* host = nullptr;
    for (const auto& [k, v] : request.headers) {
        if (!iequals(k, "Host")) continue;
        if (host) return false;  // two Host headers: which one would a proxy believe?
        host = &v;
    }
    if (!host) return true;
    std::string_view value(*host);
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = value.substr(0, colon);
    if (!iequals(name, "127.0.0.1") && !iequals(name, "localhost")) return false;
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    return value.substr(colon + 1) == std::string_view(digits, static_cast<size_t>(end - digits));
}

void Exchange::respond(int status, const Json& body) {
    respond_json_text(status, status == 204 ? std::string() : json_text(body));
}

void Exchange::respond_json_text(int status, std::string_view payload) {
    responded_ = true;
    if (status == 204) payload = {};
    std::string& out = conn_->reply_buffer();
    out.reserve(payload.size() + 640);
    out += "HTTP/1.1 "sv;
    append_number(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += service::reason_phrase(status);
    out += "\r\n"sv;
    out += server_line();
    append_date_line(out);
    out += "Content-Type: application/json; charset=utf-8\r\n"sv;
    if (const std::string* origin = request_.find_header("Origin");
        origin && settings().is_allowed_web_origin(*origin)) {
        out += "Access-Control-Allow-Origin: "sv;
        out += *origin;
        out += "\r\nVary: Origin\r\n"sv;
    }
    out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: "sv;
    const std::string* requested = request_.find_header("Access-Control-Request-Headers");
    if (requested && !requested->empty())
        out += *requested;
    else
        out += "Content-Type"sv;
    out +=
        "\r\nAccess-Control-Max-Age: 600\r\n"
        "Access-Control-Allow-Private-Network: true\r\n"
        "Private-Network-Access-ID: 47:61:64:72:69:01\r\n"
        "Private-Network-Access-Name: gadri-nadiro-connector\r\n"
        "Content-Length: "sv;
    append_number(out, payload.size());
    out += "\r\n\r\n"sv;
    out += payload;
    conn_->write_all(out);
}

// -------------------------------------------------------------------- server

struct Server::Impl {
    Handler handler;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
}

Server::~Server() = default;

void Server::bind(const std::string& address, std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Server::port() const {
    return impl_->acceptor.local_endpoint().port();
}

void Server::serve_forever() {
    // One descriptor per connection: allow as many as the system lets this
    // process have, and keep half of them for the work the requests do
    // (service connections, temporary files).
    size_t bound = kMaxConnections;
    if (auto limit = platform::raise_open_file_limit(); limit && *limit / 2 < bound)
        bound = std::max<size_t>(static_cast<size_t>(*limit / 2), 1);
    // Shared with the connection threads, which may outlive this call.
    auto registry = std::make_shared<Registry>(bound);
    auto handler = std::make_shared<const Handler>(impl_->handler);
    const std::uint16_t port = this->port();
    const int listen_fd = impl_->acceptor.native_handle();
    // A descriptor held in reserve: when none is left, giving it up lets the
    // acceptor take a waiting connection and close it, rather than leave it
    // hanging in the backlog.
    int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    while (true) {
        asio::error_code ec;
        asio::ip::tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (ec.value() == EMFILE || ec.value() == ENFILE) {
                // Out of descriptors. Act only for a connection that waits.
                pollfd pfd{listen_fd, POLLIN, 0};
                if (::poll(&pfd, 1, 100) <= 0) continue;
                if (!registry->evict_idle() && reserve >= 0) {
                    ::close(reserve);
                    int shed = ::accept(listen_fd, nullptr, nullptr);
                    if (shed >= 0) ::close(shed);
                    reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        auto conn = std::make_unique<Connection>(std::move(socket), port);
        if (!registry->admit(&conn->slot())) {
            conn->refuse_no_room();
            continue;
        }
        Connection* raw = conn.release();
        try {
            std::thread([raw, registry, handler] {
                std::unique_ptr<Connection> owned(raw);
                try {
                    owned->serve(*handler);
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

// -------------------------------------------------------------- target rules

std::pair<std::string, std::string> route_path(std::string_view target) {
    std::string_view t = target;
    // Absolute form (scheme "://" authority path): reduced to its path. A
    // target that begins with "//" is an origin-form path like any other.
    size_t scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0 && t.front() != '/') {
        bool scheme_ok = true;
        for (size_t i = 0; i < scheme_end; ++i) {
            char c = t[i];
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
                scheme_ok = false;
        }
        if (scheme_ok) {
            t.remove_prefix(scheme_end + 3);
            size_t end = t.find_first_of("/?#");
            t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
        }
    }
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    std::string query;
    size_t q = t.find('?');
    if (q != std::string_view::npos) {
        query = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    size_t last_slash = t.rfind('/');
    size_t semi = t.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    if (semi != std::string_view::npos) t = t.substr(0, semi);
    return {std::string(t), query};
}

std::optional<std::string> query_param(std::string_view raw, std::string_view name) {
    size_t i = 0;
    while (i <= raw.size()) {
        size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view item = raw.substr(i, amp - i);
        i = amp + 1;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = form_decode(item.substr(eq + 1));
        if (value.empty()) continue;
        if (form_decode(item.substr(0, eq)) == name) return value;
    }
    return std::nullopt;
}

std::string http_date_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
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
