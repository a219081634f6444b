// Where one request ends and the next begins on a persistent connection:
// how long a request's body is, and whether the connection stays open after
// the reply. Pure rules on the request head, so that each can be tested
// alone; the server applies them to every request.
#pragma once

#include <cstdint>
#include <string_view>

#include "connector/request_head.h"

namespace gadri::connector {

// True when a comma-separated header value lists `token`, without regard to
// case and to the blanks around each item.
bool has_token(std::string_view value, std::string_view token);

// Content-Length field lines are combined into the first one: a line equal
// to it is dropped, one that disagrees is appended as a list item, as HTTP
// allows for a repeated field. No reader takes "5, 7" for a length, so the
// framing and the handler both refuse it, rather than each believing a
// different line.
void combine_content_lengths(Request& req);

// The length of a request's body, as far as the framing goes.
struct BodyFraming {
    std::uint64_t length = 0;
    // False when where the body ends cannot be known: a Transfer-Encoding,
    // or a Content-Length that is not a count of bytes (not integer text,
    // negative, or lines that disagree). The handler sees no body, and the
    // connection closes after the reply.
    bool known = true;

    bool operator==(const BodyFraming&) const = default;
};

// Combines the request's Content-Length lines (combine_content_lengths) and
// frames its body by them.
BodyFraming frame_body(Request& req);

// Whether the connection stays open for a next request after the reply: an
// HTTP/1.1 request unless it asks "Connection: close", an HTTP/1.0 request
// only when it asks "Connection: keep-alive".
bool keep_alive(const Request& req);

}  // namespace gadri::connector
