// The loopback HTTP/1.1 server: one thread per connection, persistent
// connections, a small request-head reader of our own with limits, and one
// complete write per reply. It knows nothing about routes; a Handler gets each
// request as an Exchange and answers it exactly once.
//
// Connections are bounded so that a local process cannot exhaust threads or
// descriptors: a request that stops arriving is dropped after kStallSeconds,
// and beyond kMaxConnections open connections the longest-idle one makes
// room for the new one (see Server).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace gadri::connector {

// Limits of the request-head reader.
constexpr size_t kMaxRequestLine = 16 * 1024;
constexpr size_t kMaxHeaderLine = 16 * 1024;
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxHeaderCount = 100;

// A request whose head or body has begun but from which no byte arrives for
// this many seconds is dropped: the connection is closed without a reply. The
// same bound applies to a reply the client does not take. A kept-alive
// connection between requests, and a handler at work, have no deadline.
constexpr int kStallSeconds = 10;

// Most connections open at once. The page and the extension need a handful
// (a browser keeps at most 6 per host); 512 threads blocked in a read cost
// about 9 MiB of memory, far from the system's limits. At the bound a new
// connection closes the longest-idle kept-alive one, else the one that has
// waited longest on an unfinished head, else it is refused with 503. The
// bound shrinks to half the descriptor limit when that is lower.
constexpr size_t kMaxConnections = 512;

class Connection;

// Bytes that arrive in pieces, such as a request body. Readers of a body
// take this interface, so that tests can feed them from memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `max` bytes; returns 0 when the bytes end. Throws
    // std::runtime_error on a read error.
    virtual size_t read_some(char* buf, size_t max) = 0;
};

// The request body as it arrives on the connection. Reads never go past the
// declared Content-Length, so a handler can never eat the next request.
class BodyStream : public ByteSource {
  public:
    explicit BodyStream(Connection* conn, std::uint64_t limit) : conn_(conn), limit_(limit) {}
    // Reads up to `max` bytes; returns 0 when the body or the stream ends.
    // Throws std::runtime_error on a read error.
    size_t read_some(char* buf, size_t max) override;
    std::uint64_t consumed() const { return consumed_; }
    std::uint64_t limit() const { return limit_; }
    bool at_end() const { return consumed_ >= limit_; }

  private:
    Connection* conn_;
    std::uint64_t limit_;
    std::uint64_t consumed_ = 0;
};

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

// True when the request may be served on a loopback server listening on
// `port`: it names no host at all (as HTTP/1.0 clients may), or exactly one
// Host header of "127.0.0.1:PORT" or "localhost:PORT" (the name without
// regard to case). Any other Host is what a page under a foreign name that
// resolves to 127.0.0.1 sends (DNS rebinding).
bool is_local_host(const Request& request, std::uint16_t port);

class Exchange {
  public:
    Exchange(Request request, Connection* conn, std::uint64_t body_limit, std::uint16_t local_port)
        : request_(std::move(request)),
          body_(conn, body_limit),
          conn_(conn),
          local_port_(local_port) {}

    const Request& request() const { return request_; }
    BodyStream& body() { return body_; }
    // The port the server listens on.
    std::uint16_t local_port() const { return local_port_; }

    // Writes one complete reply: status line, the fixed header set and the
    // JSON body, in one write. Call exactly once.
    void respond(int status, const Json& body);
    // The same with a body already written as JSON text (json_text), for
    // replies that never change.
    void respond_json_text(int status, std::string_view json);
    bool responded() const { return responded_; }

  private:
    Request request_;
    BodyStream body_;
    Connection* conn_;
    std::uint16_t local_port_;
    bool responded_ = false;
};

using Handler = std::function<void(Exchange&)>;

class Server {
  public:
    explicit Server(Handler handler);
    ~Server();
    // Binds the address; throws std::system_error (address in use, ...).
    void bind(const std::string& address, std::uint16_t port);
    std::uint16_t port() const;
    // Accepts connections for ever, each served on a detached thread. Raises
    // the process's descriptor limit first. When the system runs out of
    // descriptors, accepting pauses briefly while the longest-idle
    // connection is closed (or, with none idle, the waiting connection is
    // shed), and the connections already open go on being served.
    void serve_forever();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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

// Path of a request target: absolute-form reduced to its path, then the
// fragment, the query and ";" parameters of the last segment split off.
// Returns {path, raw query}.
std::pair<std::string, std::string> route_path(std::string_view target);

// The query rules: split at "&", each item at its first "="; "+" is a space,
// percent escapes decode as UTF-8 with replacement; items without "=" or with
// an empty value are dropped. Names keep their first value.
std::optional<std::string> query_param(std::string_view raw_query, std::string_view name);

// HTTP date (IMF-fixdate) of the current time.
std::string http_date_now();

}  // namespace gadri::connector
