// The request head: the request line and header lines of one request, and
// the reader that takes them from a connection's bytes under fixed limits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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

// Bytes read from a connection and not yet used: bytes[begin, end). The
// rest of `bytes` is room for the next read.
struct ReadBuffer {
    static constexpr size_t kInitialSize = 4096;

    std::string bytes = std::string(kInitialSize, '\0');
    size_t begin = 0;
    size_t end = 0;

    std::string_view pending() const { return {bytes.data() + begin, end - begin}; }
    // The room after `end`, at least one byte: once the room is used up, the
    // bytes not yet used move to the front, or the buffer doubles when they
    // fill it. Bytes read into the room count once added(). Its start and its
    // size come together, made room first: a size taken apart from the call
    // could be the used-up room's 0.
    std::span<char> room();
    void added(size_t n) { end += n; }
};

// What a head reader's source did when asked for more bytes.
enum class Fill {
    more,     // it added bytes to the buffer
    ended,    // no more bytes will come: the peer closed, or the read failed
    dropped,  // the connection is given up (stalled, or closed to make room)
};

// Asks the source for more bytes. `under_way` says whether a byte of this
// request has arrived (an empty line before the request line counts too):
// from then on the head must keep arriving, while before it a connection
// may wait for its next request for as long as it likes.
using HeadFill = std::function<Fill(bool under_way)>;

// Reads one request head (request line, header lines, blank line) from
// `buf`, under the limits above, calling `fill` while the head is
// incomplete. As a server should, it skips empty lines before the request
// line. On `ok`, `req` holds the head and `buf.begin` is at the first byte
// after it. `closed` means the connection ends here without a reply: it
// ended before any byte of a request came (nothing, or only empty lines), or
// it was given up. `bad` is a malformed or cut-off head.
HeadResult read_request_head(ReadBuffer& buf, const HeadFill& fill, Request& req);

}  // namespace gadri::connector
