// POST /auth/cookie: the login-sync browser extension pushes the user's
// current Nadiro cookie, which replaces the cookie file. The next service
// session reads it; nothing needs restarting. The cookie is never sent back
// and never appears in a failure text.
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "connector/messages.h"
#include "connector/routes.h"
#include "service/session.h"

namespace gadri::connector {

namespace {

constexpr std::int64_t kMaxCookieBody = 32768;

constexpr const char* kInterface = "POST /auth/cookie";

// The extension id of an extension origin: the exact text after "://", so
// that a trailing "/" or a path never matches a listed id. Nothing for any
// other origin.
std::optional<std::string_view> extension_id(std::string_view origin) {
    for (std::string_view scheme : {"chrome-extension://", "edge-extension://"})
        if (origin.starts_with(scheme)) return origin.substr(scheme.size());
    return std::nullopt;
}

// Only the extensions that the user listed may replace the login: any other
// installed extension can reach the loopback port too.
void check_origin(const Request& req) {
    const std::string origin = req.header("Origin").value_or("");
    auto id = extension_id(origin);
    if (!id) throw std::runtime_error(messages::kOnlyLoginSyncExtension);
    if (!settings().is_allowed_extension_id(*id))
        throw ConnectorError(kInterface, messages::extension_not_listed(std::string(*id)), 403);
}

// The declared body length, checked before a byte of the body is read, so
// that a refused request costs nothing but its head.
size_t declared_length(const Request& req) {
    auto header = req.header("Content-Length");
    if (!header) throw std::runtime_error(messages::kCookieLengthInvalid);
    auto n = parse_integer_text(*header);
    if (!n) throw std::runtime_error(messages::kContentLengthNotInteger);
    if (n->compare(0) <= 0 || n->compare(kMaxCookieBody) > 0)
        throw std::runtime_error(messages::kCookieLengthInvalid);
    return static_cast<size_t>(n->clamped());
}

std::string read_exactly(BodyStream& body, size_t length) {
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        size_t n = body.read_some(out.data() + got, length - got);
        if (n == 0) throw std::runtime_error(messages::kRequestIncomplete);
        got += n;
    }
    return out;
}

// The JSON reader's own messages quote the text around a syntax error, which
// may be part of the cookie; only the position is reported.
Json parse_object(const std::string& text) {
    Json doc;
    try {
        doc = parse_json(text);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(messages::request_not_json(e.byte));
    }
    if (!doc.is_object()) throw std::runtime_error(messages::kRequestNotJsonObject);
    return doc;
}

// The cookie text of the request. Only a JSON string can be a cookie: a
// missing key, null, false, a number, a list or an object all give the empty
// text, which the form test below refuses.
std::string cookie_text(const Json& doc) {
    auto it = doc.find("cookie");
    if (it == doc.end() || !it->is_string()) return {};
    return trim(it->get_ref<const std::string&>());
}

void check_form(std::string_view cookie) {
    if (cookie.find('=') == std::string_view::npos ||
        cookie.find_first_of("\r\n") != std::string_view::npos)
        throw std::runtime_error(messages::kCookieFormInvalid);
}

void store_pushed_cookie(Exchange& ex) {
    const Request& req = ex.request();
    check_origin(req);
    size_t length = declared_length(req);

    std::string bytes = read_exactly(ex.body(), length);
    if (!is_strict_utf8(bytes)) throw std::runtime_error(messages::kRequestNotUtf8);
    std::string cookie = cookie_text(parse_object(bytes));
    check_form(cookie);

    // The location as of this moment: the launcher may have pointed
    // NADIRO_COOKIE_FILE elsewhere since the process started.
    platform::write_file_owner_only(service::cookie_file_path(), cookie);
}

}  // namespace

void handle_auth_cookie(Exchange& ex) {
    Json body = Json::object();
    int status = 200;
    try {
        store_pushed_cookie(ex);
        body["ok"] = true;
        body["message"] = messages::kCookieStored;
    } catch (const std::exception& e) {
        status = describe_failure(e, kInterface, 400).http_status;
        body["ok"] = false;
        body["message"] = messages::cookie_not_stored(e.what());
    }
    ex.respond(status, body);
}

}  // namespace gadri::connector
