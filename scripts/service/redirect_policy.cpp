// The redirect rule: a hop is followed only to https on the call's own
// origin, and a write's body is never sent twice.
#include "service/redirect_policy.h"

#include <curl/curl.h>

#include <memory>

#include "common/unicode.h"
#include "service/messages.h"

namespace gadri::service {
namespace {

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Nothing when libcurl reports an error or hands back no text; otherwise the text libcurl
// allocated is copied and released with curl_free.
std::optional<std::string> url_part(const CurlUrl& u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
    CurlUrl u(curl_url(), curl_url_cleanup);
    // No flags are passed, so a URL without a scheme is not guessed at and yields nothing.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

RedirectStep next_after_reply(std::string_view origin, Method method, long status,
                              std::string_view location) {
    RedirectStep step;
    // Not a redirect, or no Location: the default final_reply, and the reply goes back to the
    // caller as it is.
    if (!is_redirect_status(status) || location.empty()) return step;
    // From here every early return refuses; only the end of the function sets follow.
    step.kind = RedirectStep::refuse;
    auto target = url_origin(location);
    if (!target) {
        step.message = messages::redirect_target_unreadable(status);
        return step;
    }
    if (!target->starts_with("https://")) {
        step.message = messages::redirect_not_https(status, *target);
        return step;
    }
    // Both sides are lower-cased origins with their ports filled in, so a plain string compare
    // decides sameness.
    if (*target != origin) {
        step.message = messages::redirect_to_other_host(status, *target, std::string(origin));
        return step;
    }
    // 307 and 308 ask for the same request again, body and all.
    if (method == Method::write && (status == 307 || status == 308)) {
        step.message = messages::write_not_resent(status, *target);
        return step;
    }
    step.kind = RedirectStep::follow;
    step.url = std::string(location);
    // 301, 302 and 303 turn into a GET, so a write after a 302 drops its body; 307 and 308 keep
    // the method, which after the check above is only ever get.
    step.method = status == 307 || status == 308 ? method : Method::get;
    return step;
}

}  // namespace gadri::service
