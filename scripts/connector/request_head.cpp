#include "connector/request_head.h"

#include <cstring>

#include "common/unicode.h"
#include "connector/request_target.h"

namespace gadri::connector {

std::optional<std::string> Request::header(std::string_view name) const {
    if (const std::string* v = find_header(name)) return *v;
    return std::nullopt;
}

const std::string* Request::find_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return &v;
    return nullptr;
}

namespace {

// The steps of read_request_head.

// Where the search for the end of a head stands, relative to the head's
// first byte, between arrivals of more bytes.
struct HeadScan {
    size_t pos = 0;         // next byte to look at
    size_t line_start = 0;  // start of the current line
    size_t used = 0;        // on `ok`: the head's length with its blank line

    bool at_start() const { return pos == 0 && line_start == 0; }
};

// Looks for the end of a head in `view`, the bytes of the head so far,
// resuming where `scan` stands. Returns nullopt while more bytes are needed,
// else the outcome; on `ok` the head's lines are view.substr(0, line_start).
std::optional<HeadResult> scan_head(std::string_view view, HeadScan& scan) {
    size_t& i = scan.pos;
    size_t& line_start = scan.line_start;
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
            scan.used = i;
            return HeadResult::ok;
        }
        line_start = i;
    }
    if (line_start == 0 && i > kMaxRequestLine + 1) return HeadResult::uri_too_long;
    if (i - line_start > kMaxHeaderLine + 1 || i > kMaxHeadBytes) return HeadResult::too_large;
    return std::nullopt;
}

// Moves `begin` past the empty lines that may come before a request line.
void skip_empty_lines(std::string_view buf, size_t& begin, size_t end) {
    while (begin < end && (buf[begin] == '\r' || buf[begin] == '\n')) ++begin;
}

// Reads the request line and header lines of a complete head into `req`,
// its path and query split off the target (route_path). An HTTP/1.1 head
// without a Host header is `bad`.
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
        std::string_view value = trim_blanks(h.substr(colon + 1));
        if (req.headers.size() >= kMaxHeaderCount) return HeadResult::too_large;
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    // HTTP/1.1 requires Host, so that a server can tell which name it was
    // addressed by; only HTTP/1.0 clients may leave it out.
    if (req.version == "HTTP/1.1" && !req.find_header("Host")) return HeadResult::bad;
    auto [path, query] = route_path(req.target);
    req.path = std::move(path);
    req.query = std::move(query);
    return HeadResult::ok;
}

}  // namespace

std::span<char> ReadBuffer::room() {
    if (end == bytes.size()) {
        if (begin > 0) {
            std::memmove(bytes.data(), bytes.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        } else {
            bytes.resize(bytes.size() * 2);
        }
    }
    return {bytes.data() + end, bytes.size() - end};
}

HeadResult read_request_head(ReadBuffer& buf, const HeadFill& fill, Request& req) {
    // Bytes already there (pipelined) put a request under way at once.
    bool under_way = buf.begin < buf.end;
    // Whether a byte other than a leading empty line has come: a connection
    // that ends with only empty lines sent no request at all.
    bool started = false;
    // Offsets are relative to buf.begin, which a fill may move.
    HeadScan scan;
    while (true) {
        if (scan.at_start()) skip_empty_lines(buf.bytes, buf.begin, buf.end);
        std::string_view view = buf.pending();
        started = started || !view.empty();
        if (auto r = scan_head(view, scan)) {
            if (*r != HeadResult::ok) return *r;
            buf.begin += scan.used;
            return parse_request_head(view.substr(0, scan.line_start), req);
        }
        switch (fill(under_way)) {
            case Fill::more:
                under_way = true;
                break;
            case Fill::ended:
                return started ? HeadResult::bad : HeadResult::closed;
            case Fill::dropped:
                return HeadResult::closed;
        }
    }
}


}  // namespace gadri::connector
