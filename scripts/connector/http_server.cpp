#include "connector/http_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/settings.h"
#include "common/unicode.h"
#include "service/http_client.h"

namespace gadri::connector {

namespace {

constexpr const char* kProduct = "GadriNadiroConnector/3";

std::string server_header() {
    return std::string(kProduct) + " Asio/" + std::to_string(ASIO_VERSION / 100000) + "." +
           std::to_string(ASIO_VERSION / 100 % 1000) + "." + std::to_string(ASIO_VERSION % 100);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// True when a comma-separated header value lists `token`.
bool has_token(std::string_view value, std::string_view token) {
    size_t i = 0;
    while (i <= value.size()) {
        size_t comma = value.find(',', i);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(i, comma - i);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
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

}  // namespace

// ---------------------------------------------------------------- connection

class Connection {
public:
    explicit Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    void serve(const Handler& handler);

    // Body bytes: first what the head reader over-read, then the socket.
    size_t read_body(char* buf, size_t max) {
        if (pos_ < buf_.size()) {
            size_t n = std::min(max, buf_.size() - pos_);
            std::memcpy(buf, buf_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        asio::error_code ec;
        size_t n = socket_.read_some(asio::buffer(buf, max), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return 0;
        if (ec) throw std::runtime_error("读取请求失败：" + ec.message());
        return n;
    }

    void write_all(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

private:
    HeadResult read_head(Request& req) {
        return read_request_head(buf_, pos_, [this] { return fill(); }, req);
    }
    bool fill();
    void refuse(int status, std::string_view text);
    void lingering_close();

    asio::ip::tcp::socket socket_;
    std::string buf_;
    size_t pos_ = 0;
};

bool Connection::fill() {
    // Drop what has been consumed before reading more.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char tmp[16384];
    asio::error_code ec;
    size_t n = socket_.read_some(asio::buffer(tmp), ec);
    if (ec || n == 0) return false;
    buf_.append(tmp, n);
    return true;
}

HeadResult read_request_head(std::string& buf_, size_t& pos_, const std::function<bool()>& fill,
                             Request& req) {
    // Find the end of the head: an empty line (CRLF or bare LF line ends).
    // Offsets are relative to pos_, which fill() keeps at the data's start.
    bool any = pos_ < buf_.size();
    size_t i = 0, line_start = 0;
    size_t head_end = std::string::npos, body_start = 0;
    while (head_end == std::string::npos) {
        if (line_start == 0 && i == 0) {
            // Empty lines before a request line are tolerated.
            while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
        }
        std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
        for (; i < view.size(); ++i) {
            if (view[i] != '\n') continue;
            std::string_view line = view.substr(line_start, i - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line_start == 0 && line.size() > kMaxRequestLine) return HeadResult::uri_too_long;
            if (line_start != 0 && line.size() > kMaxHeaderLine) return HeadResult::too_large;
            if (line.empty() && line_start != 0) {
                head_end = line_start;
                body_start = i + 1;
                break;
            }
            line_start = i + 1;
        }
        if (head_end != std::string::npos) break;
        if (line_start == 0 && i > kMaxRequestLine + 1) return HeadResult::uri_too_long;
        if (i - line_start > kMaxHeaderLine + 1 || i > kMaxHeadBytes) return HeadResult::too_large;
        if (!fill()) return any ? HeadResult::bad : HeadResult::closed;
        any = true;
    }

    std::string_view head(buf_.data() + pos_, head_end);
    pos_ += body_start;

    // Request line.
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return HeadResult::bad;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (req.method.empty() || req.target.empty() || req.target.find(' ') != std::string::npos)
        return HeadResult::bad;
    if (req.version.rfind("HTTP/", 0) != 0) return HeadResult::bad;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        std::string_view v(req.version);
        v.remove_prefix(5);
        size_t dot = v.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size()) return HeadResult::bad;
        for (char c : v)
            if (c != '.' && (c < '0' || c > '9')) return HeadResult::bad;
        return HeadResult::bad_version;
    }

    // Header lines.
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view h = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) continue;
        if ((h.front() == ' ' || h.front() == '\t') && !req.headers.empty()) {
            // Obsolete line folding: continue the previous value.
            std::string_view more = h;
            while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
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
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (req.headers.size() >= kMaxHeaderCount) return HeadResult::too_large;
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    auto [path, query] = route_path(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    return HeadResult::ok;
}

void Connection::refuse(int status, std::string_view text) {
    std::string body(text);
    body += "\n";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + service::reason_phrase(status) +
                        "\r\nServer: " + server_header() + "\r\nDate: " + http_date_now() +
                        "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::error_code ec;
    asio::write(socket_, asio::buffer(reply), ec);
    lingering_close();
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client reads it. Stop sending, then drain what
// the client is still sending for a short while.
void Connection::lingering_close() {
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    timeval tv{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[65536];
    size_t drained = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (drained < (8u << 20) && std::chrono::steady_clock::now() < deadline) {
        size_t n = socket_.read_some(asio::buffer(sink), ec);
        if (ec || n == 0) break;
        drained += n;
    }
    socket_.close(ec);
}

void Connection::serve(const Handler& handler) {
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    while (true) {
        Request req;
        switch (read_head(req)) {
            case HeadResult::ok: break;
            case HeadResult::closed: return;
            case HeadResult::bad: refuse(400, "Bad request"); return;
            case HeadResult::too_large: refuse(431, "Request header fields too large"); return;
            case HeadResult::uri_too_long: refuse(414, "Request-URI too long"); return;
            case HeadResult::bad_version: refuse(505, "HTTP version not supported"); return;
        }
        if (req.method != "GET" && req.method != "POST" && req.method != "OPTIONS") {
            refuse(501, "Unsupported method");
            return;
        }

        bool keep_alive;
        auto connection = req.header("Connection");
        if (req.version == "HTTP/1.0")
            keep_alive = connection && has_token(*connection, "keep-alive");
        else
            keep_alive = !(connection && has_token(*connection, "close"));

        // What the body is, as far as the framing goes: a readable
        // Content-Length, none at all, or something we cannot frame.
        std::uint64_t body_limit = 0;
        bool framed = true;
        if (req.header("Transfer-Encoding")) {
            framed = false;
        } else if (auto cl = req.header("Content-Length")) {
            auto n = parse_integer_text(*cl);
            if (!n) {
                framed = false;
            } else if (!n->negative) {
                body_limit = static_cast<std::uint64_t>(n->clamped());
            }
        }

        Exchange exchange(std::move(req), this, body_limit);
        try {
            handler(exchange);
        } catch (...) {
            // A failure that escaped the handler: no reply, connection closed.
            return;
        }
        if (!exchange.responded()) return;
        // A body left unread would be taken for the next request: close.
        if (!framed || !exchange.body().at_end()) {
            lingering_close();
            return;
        }
        if (!keep_alive) return;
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
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

void Exchange::respond(int status, const Json& body) {
    responded_ = true;
    std::string payload = status == 204 ? std::string() : json_text(body);
    std::string out;
    out.reserve(payload.size() + 640);
    out += "HTTP/1.1 " + std::to_string(status) + " " + service::reason_phrase(status) + "\r\n";
    out += "Server: " + server_header() + "\r\n";
    out += "Date: " + http_date_now() + "\r\n";
    out += "Content-Type: application/json; charset=utf-8\r\n";
    if (auto origin = request_.header("Origin"); origin && settings().is_allowed_web_origin(*origin)) {
        out += "Access-Control-Allow-Origin: " + *origin + "\r\n";
        out += "Vary: Origin\r\n";
    }
    out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    auto requested = request_.header("Access-Control-Request-Headers");
    out += "Access-Control-Allow-Headers: " +
           (requested && !requested->empty() ? *requested : std::string("Content-Type")) + "\r\n";
    out += "Access-Control-Max-Age: 600\r\n";
    out += "Access-Control-Allow-Private-Network: true\r\n";
    out += "Private-Network-Access-ID: 47:61:64:72:69:01\r\n";
    out += "Private-Network-Access-Name: gadri-nadiro-connector\r\n";
    out += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    out += payload;
    conn_->write_all(out);
}

// -------------------------------------------------------------------- server

struct Server::Impl {
    Handler handler;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) { impl_->handler = std::move(handler); }

Server::~Server() = default;

void Server::bind(const std::string& address, std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::serve_forever() {
    Handler handler = impl_->handler;
    while (true) {
        asio::error_code ec;
        asio::ip::tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
            continue;
        }
        try {
            std::thread([s = std::move(socket), handler]() mutable {
                Connection conn(std::move(s));
                try {
                    conn.serve(handler);
                } catch (...) {
                    // The peer went away while a reply was written.
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread could be started: the socket closes with its scope.
        }
    }
}

// -------------------------------------------------------------- target rules

std::pair<std::string, std::string> route_path(std::string_view target) {
    std::string_view t = target;
    // Absolute form: scheme "://" authority, or a bare "//" authority.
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
            t.remove_prefix(scheme_end + 1);  // keep "//authority..."
        }
    }
    if (t.substr(0, 2) == "//") {
        size_t end = t.find_first_of("/?#", 2);
        t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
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
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace gadri::connector
