// What browsers may do with the connector: which requests it serves at all
// (the Host check), and the cross-origin and private-network headers that let
// the Gadri web page's https pages read its replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/http_server.h"

namespace gadri::connector {

// True when the request may be served on a loopback server listening on
// `port`: every name it gives for the server is "127.0.0.1:PORT" or
// "localhost:PORT" (the name without regard to case). Those names are the
// Host header, of which there may be one at most, and the authority of an
// absolute-form target, which stands in for Host where a server honours it.
// A request that names no host at all (as HTTP/1.0 clients may) is served
// too. Any other name is what a page under a foreign name that resolves to
// 127.0.0.1 sends (DNS rebinding).
bool is_local_host(const Request& request, std::uint16_t port);

// The cross-origin and private-network headers of every reply, preflight,
// success and error alike. The request's Origin is echoed, with
// "Vary: Origin", only when it is one of the allowed web origins exactly;
// the requested headers are echoed, or "Content-Type" when none are asked
// for; the methods allowed are the ones the connector serves, as
// "GET, POST, OPTIONS". Everything else is fixed and written once, when the
// server starts.
class CrossOriginHeaders final : public ReplyHeaders {
  public:
    CrossOriginHeaders(std::vector<std::string> allowed_web_origins,
                       std::string_view allowed_methods);
    void append(std::string& out, const Request& request) const override;

  private:
    bool is_allowed(std::string_view origin) const;

    std::vector<std::string> allowed_web_origins_;
    std::string allow_headers_line_start_;  // the methods line and "Access-Control-Allow-Headers: "
    std::string fixed_lines_;               // from the end of the Allow-Headers line on
};

}  // namespace gadri::connector
