// The loopback HTTP/1.1 server: one thread per connection, persistent
// connections (their heads read by request_head.h, their bodies framed by
// framing.h), and one complete write per reply. It knows nothing about
// routes or browsers: a Handler gets each request as an Exchange and answers
// it exactly once, and the server's owner adds its own reply headers
// through ReplyHeaders.
//
// Connections are bounded so that a local process cannot exhaust threads or
// descriptors: a request that stops arriving is dropped after kStallSeconds,
// a body that arrives below a floor rate is dropped at the end of its window,
// and beyond kMaxConnections open connections one that holds least makes
// room for the new one (see connection_registry.h).
//
// Only this user's own programs are served (see common/peer_owner.h): on a
// connection from another user's process the first request is answered 403
// and the connection closed; one whose peer cannot be named is closed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_text.h"
#include "connector/request_head.h"

namespace gadri::connector {

// A request whose head or body has begun but from which no byte arrives for
// this many seconds is dropped: the connection is closed without a reply. The
// same bound applies to a reply the client does not take. A kept-alive
// connection between requests, and a handler at work, have no deadline.
// Besides, a body must keep the pace of kMinBodyBytesPerSecond over each
// window of kBodyWindowMs (connection_registry.h), or it is dropped as well.
constexpr int kStallSeconds = 10;

// Most connections open at once. The page and the extension need a handful
// (a browser keeps at most 6 per host); 512 threads blocked in a read cost
// about 9 MiB of memory, far from the system's limits. At the bound a new
// connection closes the longest-idle one (kept alive, or new and silent for
// kFreshGraceMs), else the one that has waited longest on an unfinished
// head, else the one that has waited longest for its turn to read a body,
// else the body furthest behind the floor's pace, else the oldest new one;
// with none of these it is refused with 503. The bound shrinks to half the
// descriptor limit when that is lower.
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

    // A reader that waits for its turn before it reads (see FormTurns) says
    // so: waiting(true) before the wait, waiting(false) after it. Meanwhile
    // a connection counts as queued, and may be closed to make room for a new
    // one; waiting(false) then returns false.
    virtual bool waiting(bool /*on*/) { return true; }
    // True once no more bytes can come: the connection was closed to make
    // room, or the client has gone. A waiting reader asks now and then.
    virtual bool dropped() { return false; }
};

// The request body as it arrives on the connection. Reads never go past the
// declared Content-Length, so a handler can never eat the next request.
class BodyStream : public ByteSource {
  public:
    explicit BodyStream(Connection* conn, std::uint64_t limit) : conn_(conn), limit_(limit) {}
    // Reads up to `max` bytes; returns 0 when the body or the stream ends.
    // Throws std::runtime_error on a read error, and when the body falls
    // below its floor pace or stalls (the connection is then of no more use).
    size_t read_some(char* buf, size_t max) override;
    bool waiting(bool on) override;
    bool dropped() override;
    bool at_end() const { return consumed_ >= limit_; }

  private:
    Connection* conn_;
    std::uint64_t limit_;
    std::uint64_t consumed_ = 0;
    bool started_ = false;
};

// Headers that the server's owner adds to every reply written through
// Exchange::respond, after Content-Type and before Content-Length. Built once
// before the server starts, and used from every connection's thread.
class ReplyHeaders {
  public:
    virtual ~ReplyHeaders() = default;
    virtual void append(std::string& out, const Request& request) const = 0;
};

class Exchange {
  public:
    Exchange(Request request, Connection* conn, std::uint64_t body_limit, std::uint16_t local_port,
             const ReplyHeaders& reply_headers)
        : request_(std::move(request)),
          body_(conn, body_limit),
          conn_(conn),
          local_port_(local_port),
          reply_headers_(reply_headers) {}

    const Request& request() const { return request_; }
    BodyStream& body() { return body_; }
    // The port the server listens on.
    std::uint16_t local_port() const { return local_port_; }

    // Writes one complete reply: status line, Server, Date, Content-Type,
    // the owner's ReplyHeaders, Content-Length and the JSON body, in one
    // write. Call exactly once.
    void respond(int status, const Json& body);
    // The same with a body already written as JSON text (json_text), for
    // replies that never change.
    void respond_json_text(int status, std::string_view json);
    // Answers instead with the server's own plain-text refusal, which
    // carries none of the owner's headers, and closes the connection after
    // it: for a request the server's owner does not serve at all.
    void refuse(int status, std::string_view text);
    bool responded() const { return responded_; }

  private:
    Request request_;
    BodyStream body_;
    Connection* conn_;
    std::uint16_t local_port_;
    const ReplyHeaders& reply_headers_;
    bool responded_ = false;
};

using Handler = std::function<void(Exchange&)>;

class Server {
  public:
    Server(Handler handler, std::shared_ptr<const ReplyHeaders> reply_headers);
    ~Server();
    // Binds the address; throws std::system_error whose code is a std::errc
    // value (compare with std::errc::address_in_use and the like): in the
    // generic category, or on Windows one of the same values with texts of
    // its own. On Windows no other program can bind the port meanwhile.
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

// HTTP date (IMF-fixdate) of the current time.
std::string http_date_now();

}  // namespace gadri::connector
