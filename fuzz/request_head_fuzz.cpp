// The request-head reader, the target rules and the query rules on the bytes
// of a connection. The bytes are read as a sequence of request heads, as a
// persistent connection reads them, with the server's own reader and buffer,
// twice: all at once, and arriving in small pieces whose size comes from the
// input. Both readings must give the same heads and the same end, and the
// reading must end without a reply exactly when nothing but empty lines
// follows the last head. Each head read must be well formed (method, target
// and version as the reader promises, header names without white space or
// ":", nothing holding a line feed), its path must be the target's routing
// path, which holds no "?" or "#" and no ";" in its last segment, and its
// query parameters must follow the query rules: first value counts, empty
// values and items without "=" count as absent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common/unicode.h"
#include "connector/request_head.h"
#include "connector/request_target.h"

using namespace gadri;
using namespace gadri::connector;

namespace {

// Heads of one connection, how reading them ended, and the bytes after the
// last head read.
struct Reading {
    std::vector<Request> heads;
    HeadResult end = HeadResult::ok;
    std::string_view rest;
};

bool same(const Request& a, const Request& b) {
    return a.method == b.method && a.target == b.target && a.version == b.version &&
           a.path == b.path && a.query == b.query && a.headers == b.headers;
}

// Reads heads until one is not `ok`, with the server's own reader and
// buffer. With `piece` 0 every byte is there from the start; otherwise they
// arrive `piece` bytes at a time.
Reading read_all(std::string_view bytes, size_t piece) {
    ReadBuffer buf;
    size_t fed = 0;
    auto feed = [&](size_t most) {
        size_t n = std::min(most, bytes.size() - fed);
        while (n > 0) {
            const std::span<char> room = buf.room();
            size_t k = std::min(n, room.size());
            FUZZ_CHECK(k > 0);
            std::memcpy(room.data(), bytes.data() + fed, k);
            buf.added(k);
            fed += k;
            n -= k;
        }
    };
    if (piece == 0) feed(bytes.size());
    auto fill = [&](bool) {
        if (fed == bytes.size()) return Fill::ended;
        feed(piece);
        return Fill::more;
    };
    Reading r;
    size_t used = 0;  // bytes of the input taken by the heads read
    while (true) {
        Request req;
        r.end = read_request_head(buf, fill, req);
        FUZZ_CHECK(buf.begin <= buf.end && buf.end <= buf.bytes.size());
        if (r.end != HeadResult::ok) break;
        used = fed - buf.pending().size();
        r.heads.push_back(std::move(req));
    }
    r.rest = bytes.substr(used);
    return r;
}

bool has_line_feed(std::string_view s) {
    return s.find('\n') != std::string_view::npos;
}

void check_target_rules(const Request& req) {
    auto [path, query] = route_path(req.target);
    FUZZ_CHECK(path == req.path && query == req.query);
    FUZZ_CHECK(path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(query.find('#') == std::string::npos);
    size_t last_slash = path.rfind('/');
    FUZZ_CHECK(path.find(';', last_slash == std::string::npos ? 0 : last_slash) ==
               std::string::npos);
    // An origin-form target keeps its path as its start.
    if (req.target.size() >= 2 && req.target[0] == '/' && req.target[1] != '/')
        FUZZ_CHECK(req.target.compare(0, path.size(), path) == 0);
}

// The query rules, checked against the rules themselves on changed queries:
// a value found is valid UTF-8 and not empty; an empty value or an item
// without "=" in front changes nothing, nor does a later value of the same
// name; and a name not found is found once appended.
void check_query_rules(const std::string& query, const std::string& name) {
    auto value = query_param(query, name);
    std::string encoded = percent_encode(name);
    if (value) {
        FUZZ_CHECK(!value->empty() && is_strict_utf8(*value));
        FUZZ_CHECK(query_param(query + "&" + encoded + "=later", name) == value);
    } else {
        FUZZ_CHECK(query_param(query + "&" + encoded + "=x+y", name) == "x y");
    }
    FUZZ_CHECK(query_param(encoded + "=&" + query, name) == value);
    FUZZ_CHECK(query_param(encoded + "&" + query, name) == value);
}

void check_head(const Request& req) {
    FUZZ_CHECK(!req.method.empty() && !req.target.empty());
    FUZZ_CHECK(req.target.find(' ') == std::string::npos);
    FUZZ_CHECK(req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
    for (const std::string* s : {&req.method, &req.target, &req.version})
        FUZZ_CHECK(!has_line_feed(*s));
    FUZZ_CHECK(req.headers.size() <= kMaxHeaderCount);
    for (const auto& [name, value] : req.headers) {
        FUZZ_CHECK(!name.empty() && name.find_first_of(" \t:") == std::string::npos);
        FUZZ_CHECK(!has_line_feed(name) && !has_line_feed(value));
    }
    check_target_rules(req);

    // The names the routes ask for, and the query's own first name.
    check_query_rules(req.query, "requestId");
    check_query_rules(req.query, "name");
    size_t eq = req.query.find('=');
    if (eq != std::string::npos) {
        std::string first = req.query.substr(0, eq);
        size_t amp = first.rfind('&');
        if (amp != std::string::npos) first.erase(0, amp + 1);
        std::replace(first.begin(), first.end(), '+', ' ');
        check_query_rules(req.query, utf8_with_replacement(percent_decode(first)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Reading whole = read_all(bytes, 0);
    size_t piece = 1 + (size * 13 + (size ? data[size / 3] : 0)) % 97;
    Reading pieces = read_all(bytes, piece);
    FUZZ_CHECK(whole.end == pieces.end && whole.heads.size() == pieces.heads.size());
    // A connection that ends after its last request with nothing but empty
    // lines ends without a reply; any other byte there is a head, or a
    // refusal.
    FUZZ_CHECK((whole.end == HeadResult::closed) ==
               (whole.rest.find_first_not_of("\r\n") == std::string_view::npos));
    for (size_t i = 0; i < whole.heads.size(); ++i) {
        FUZZ_CHECK(same(whole.heads[i], pieces.heads[i]));
        check_head(whole.heads[i]);
    }
    return 0;
}
