// The request head: the request line and header lines of one request, and
// the reader that takes them from a connection's bytes under fixed limits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gadri::connector {

// Limits of the request-head reader.
constexpr size_t kMaxRequestLine = 16 * 1024;
constexpr size_t kMaxHeaderLine = 16 * 1024;
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxHeaderCount = 100;

struct Request {
    std::string method;
    std::string target;                                        // as sent
    std::string version;                                       // "HTTP/1.1", "HTTP/1.0"
    std::string path;                                          // the routing path (see route_path)
    std::string query;                                         // raw query text, without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in received order

    // First occurrence of a header, by name without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The same without a copy; nullptr when absent.
    const std::string* find_header(std::string_view name) const;
};

// What reading one request head gave.
enum class HeadResult { ok, closed, bad, too_large, uri_too_long, bad_version };

// Reads one request head (request line, header lines, blank line) from `buf`
// starting at `pos`, under the limits above; empty lines before the request
// line are skipped. While the head is incomplete it calls `fill`, which
// appends bytes to `buf` (it may first drop the bytes before `pos` and set
// `pos` to 0) and returns false when no more come. On `ok`, `req` holds the
// head and `pos` is at the first byte after it. `closed` means no byte came
// at all; `bad` a malformed or cut-off head.
HeadResult read_request_head(std::string& buf, size_t& pos, const std::function<bool()>& fill,
                             Request& req);

// The steps of read_request_head, for a reader that keeps its own buffer
// (the server's connections).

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
std::optional<HeadResult> scan_head(std::string_view view, HeadScan& scan);

// Moves `begin` past the empty lines that may come before a request line.
void skip_empty_lines(std::string_view buf, size_t& begin, size_t end);

// Reads the request line and header lines of a complete head into `req`,
// its path and query split off the target (route_path). An HTTP/1.1 head
// without a Host header is `bad`.
HeadResult parse_request_head(std::string_view head, Request& req);

}  // namespace gadri::connector
