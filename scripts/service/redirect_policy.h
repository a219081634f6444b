// Which redirects a call follows, kept apart from the client that performs
// them so that the rule can be read and table-tested without a network: the
// origin of a URL, and the step that a reply leads to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gadri::service {

// The most redirects one call follows before it fails.
inline constexpr int kMaxRedirects = 10;

// scheme://host:port of an absolute URL, lower-cased, with the scheme's
// default port filled in; nothing when the URL cannot be read.
std::optional<std::string> url_origin(std::string_view url);

// What a call does with a reply that may be a redirect. The session's
// headers (cookie, CSRF token) go with every hop, so a redirect is followed
// only to https on the origin of the call's first URL. A write's body is
// never sent a second time: a 303, or a 301/302 to a write (a POST), goes on
// as a GET without body (as browsers and curl do); a 307/308 to a write is
// refused.
enum class Method { get, write };  // write: a request with a body
struct RedirectStep {
    enum Kind { final_reply, follow, refuse } kind = final_reply;
    std::string url;      // follow: the next URL
    Method method{};      // follow: the next request's method
    std::string message;  // refuse: why; names the target's origin, never its path or query
};
// `origin`: url_origin of the call's first URL; `location`: the reply's
// Location resolved against the request URL ("" when it has none).
RedirectStep next_after_reply(std::string_view origin, Method method, long status,
                              std::string_view location);

}  // namespace gadri::service
