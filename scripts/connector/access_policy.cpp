/*
 * Implements the Host check and the cross-origin reply headers. is_local_host passes only when
 * each Host header and any absolute-form authority names a loopback host with the listening port.
 * The constructor builds the constant header text once. append then adds only the per-request
 * parts: the echoed Origin, and the requested headers between the two stored fragments.
 */
#include "connector/access_policy.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/unicode.h"
#include "connector/request_target.h"

namespace gadri::connector {

namespace {

// The device that the private-network headers name.
constexpr std::string_view PNA_DEVICE_ID = "47:61:64:72:69:01";
constexpr std::string_view kPrivateNetworkName = "gadri-nadiro-connector";
// How long a browser may keep a preflight's answer.
constexpr std::string_view kPreflightMaxAgeSeconds = "600";

}  // namespace

namespace {

// "127.0.0.1:PORT" or "localhost:PORT", the name without regard to case.
bool names_this_server(std::string_view value, std::uint16_t port) {
    // With rfind the last colon splits, so "localhost:8080" gives name "localhost". A value with
    // no colon, such as "localhost", is refused.
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = value.substr(0, colon);
    if (!ascii_iequals(name, "127.0.0.1") && !ascii_iequals(name, "localhost")) return false;
    // A 16-bit port has at most five digits, so eight bytes are always enough.
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    // The comparison is exact text. For port 8080 only "8080" matches, not "08080" or an empty
    // port.
    return value.substr(colon + 1) == std::string_view(digits, static_cast<size_t>(end - digits));
}

}  // namespace

bool is_local_host(const Request& request, std::uint16_t port) {
    const std::string* host = nullptr;
    for (const auto& [k, v] : request.headers) {
        if (!ascii_iequals(k, "Host")) continue;
        if (host) return false;  // two Host headers: which one would a proxy believe?
        host = &v;
    }
    // A request with no Host header passes this step.
    if (host && !names_this_server(*host, port)) return false;
    auto authority = absolute_form_authority(request.target);
    // When the target is not absolute-form, the Host result alone decides.
    return !authority || names_this_server(*authority, port);
}

CrossOriginHeaders::CrossOriginHeaders(std::vector<std::string> allowed_web_origins,
                                       std::string_view allowed_methods)
    : allowed_web_origins_(std::move(allowed_web_origins)) {
    // Despite its name, this field holds the whole methods line and then the start of the
    // Allow-Headers line.
    allow_headers_line_start_ = "Access-Control-Allow-Methods: ";
    allow_headers_line_start_ += allowed_methods;
    allow_headers_line_start_ += "\r\nAccess-Control-Allow-Headers: ";
    // Starts with CRLF, which ends the Allow-Headers line that append writes between the two
    // fragments.
    fixed_lines_ = "\r\nAccess-Control-Max-Age: ";
    fixed_lines_ += kPreflightMaxAgeSeconds;
    fixed_lines_ += "\r\nAccess-Control-Allow-Private-Network: true\r\nPrivate-Network-Access-ID: ";
    fixed_lines_ += PNA_DEVICE_ID;
    fixed_lines_ += "\r\nPrivate-Network-Access-Name: ";
    fixed_lines_ += kPrivateNetworkName;
    fixed_lines_ += "\r\n";
}

bool CrossOriginHeaders::is_allowed(std::string_view origin) const {
    return std::find(allowed_web_origins_.begin(), allowed_web_origins_.end(), origin) !=
           allowed_web_origins_.end();
}

void CrossOriginHeaders::append(std::string& out, const Request& request) const {
    // The Origin must equal an allowed origin byte for byte, including case.
    if (const std::string* origin = request.find_header("Origin"); origin && is_allowed(*origin)) {
        out += "Access-Control-Allow-Origin: ";
        out += *origin;
        out += "\r\nVary: Origin\r\n";
    }
    out += allow_headers_line_start_;
    const std::string* requested = request.find_header("Access-Control-Request-Headers");
    // An empty Access-Control-Request-Headers counts as absent and gets "Content-Type".
    if (requested && !requested->empty())
        out += *requested;
    else
        out += "Content-Type";
    out += fixed_lines_;
}

}  // namespace gadri::connector
