/*
 * Opens a service session and reads what the service replies. api_session reads the cookie file,
 * fetches the landing page with the cookie alone, and takes the CSRF token out of its meta tag. It
 * then builds the six headers that every later get and post of the session sends. The cookie
 * file's place comes from NADIRO_COOKIE_FILE, read anew on each call, else from a default fixed
 * once. The helpers at the end turn a reply body into JSON and judge its code, status and message.
 */
#include "service/session.h"

#include "common/charset.h"
#include "common/errors.h"
#include "common/mime_header.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "service/endpoints.h"
#include "service/messages.h"
#include "service/timeouts.h"

namespace gadri::service {
namespace fs = std::filesystem;

namespace {
constexpr const char* kUserAgent = "Mozilla/5.0";

fs::path compute_default() {
    // Runs once, from the static in cookie_file_default, so this reads the variable as it stood at
    // that first call.
    if (auto v = platform::env("NADIRO_COOKIE_FILE")) return platform::path_from_utf8(*v);
    return platform::home_dir() / ".gadri-nadiro-cookie";
}

const std::string& require_base_url() {
    const std::string& base = settings().base_url;
    if (base.empty()) throw std::runtime_error(messages::kBaseUrlNotSet);
    return base;
}
}  // namespace

std::string landing_page_text(const HttpReply& reply) {
    auto charset = mime_parameter(reply.content_type, "charset");
    if (auto text = decode_charset(reply.body, charset.value_or(""))) return *text;
    std::string utf8;
    utf8.reserve(reply.body.size());
    for (unsigned char c : reply.body) append_utf8(utf8, c);
    return utf8;
}

const fs::path& cookie_file_default() {
    // A function-local static is set on the first call only; a later change to the environment
    // does not move it, which is why fix_cookie_file_default makes that call early.
    static const fs::path path = compute_default();
    return path;
}

void fix_cookie_file_default() { (void)cookie_file_default(); }

fs::path cookie_file_path() {
    // Read on every call, so a variable set after start still wins over the fixed default.
    if (auto v = platform::env("NADIRO_COOKIE_FILE")) return platform::path_from_utf8(*v);
    return cookie_file_default();
}

std::string read_cookie_file(const fs::path& path) {
    std::string bytes;
    platform::read_file_in_pieces(path, [&](std::string_view piece) {
        // Written as a subtraction so that the sum cannot overflow; bytes never exceeds the limit,
        // so it does not underflow. With 60 KiB read, a piece of 8192 bytes throws, since only
        // 4096 are left.
        if (piece.size() > kMaxCookieFileBytes - bytes.size())
            throw std::runtime_error(messages::cookie_file_too_large(platform::utf8_of(path),
                                                                     kMaxCookieFileBytes / 1024));
        bytes.append(piece);
    });
    return bytes;
}

std::string read_cookie_text() {
    return trim(utf8_with_replacement(read_cookie_file(cookie_file_path())));
}

std::string find_csrf_token(std::string_view page) {
    static constexpr std::string_view kHead = "<meta name=\"csrf-token\" content=\"";
    size_t from = 0;
    while (true) {
        // A match counts only when content is non-empty and its closing quote is followed at once
        // by '>'. Otherwise the search goes on one byte past this match, so content="" is skipped
        // and a later tag can still be found.
        size_t at = page.find(kHead, from);
        if (at == std::string_view::npos) return {};
        size_t start = at + kHead.size();
        size_t quote = page.find('"', start);
        if (quote != std::string_view::npos && quote > start && quote + 1 < page.size() &&
            page[quote + 1] == '>')
            return std::string(page.substr(start, quote - start));
        from = at + 1;
    }
}

ServiceSession::ServiceSession(std::unique_ptr<HttpClient> http, Headers headers, std::string base_url)
    : http_(std::move(http)), headers_(std::move(headers)), base_url_(std::move(base_url)) {}

UploadLanes& ServiceSession::upload_lanes() {
    // The lanes trust the same CA bundle as the session's own client.
    if (!lanes_) lanes_ = std::make_unique<UploadLanes>(http_->ca_bundle());
    return *lanes_;
}

HttpReply ServiceSession::get(const std::string& path, const QueryParams& query, int timeout_s) {
    std::string url = base_url_ + path;
    if (!query.empty()) {
        url += '?';
        url += form_encode(query);
    }
    return http_->get(url, headers_, timeout_s);
}

HttpReply ServiceSession::post(const std::string& path, const std::string& body, int timeout_s) {
    return http_->post(base_url_ + path, headers_, body, timeout_s);
}

ServiceSession api_session() {
    std::string cookie = read_cookie_text();
    const std::string& base = require_base_url();
    auto http = std::make_unique<HttpClient>(settings().ca_bundle);
    // The landing page gets only the cookie and user agent; the CSRF token for every later call
    // comes from its body.
    HttpReply landing =
        http->get(base + endpoints::kLandingPage, {{"Cookie", cookie}, {"User-Agent", kUserAgent}},
                  timeouts::kRead);
    raise_for_status(landing);
    std::string token = find_csrf_token(landing_page_text(landing));
    if (token.empty()) throw std::runtime_error(messages::kCsrfTokenMissing);
    Headers headers{
        {"Cookie", cookie},
        {"X-CSRF-TOKEN", token},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"Referer", base + "/vue/index.html#/albums/create"},
        {"User-Agent", kUserAgent},
    };
    return ServiceSession(std::move(http), std::move(headers), base);
}

Json nadiro_json(const HttpReply& reply, const std::string& interface) {
    try {
        // An empty body and one that does not parse both end in the same ConnectorError, which
        // carries the reply's status.
        if (!reply.body.empty()) return parse_json(reply.body);
    } catch (const std::exception&) {
    }
    throw ConnectorError(interface, messages::kReplyNotJson, static_cast<int>(reply.status));
}

bool is_zero(const Json& reply, const char* key) {
    if (!reply.is_object()) return false;
    auto it = reply.find(key);
    if (it == reply.end()) return false;
    // A boolean counts as zero only when it is false.
    if (it->is_boolean()) return !it->get<bool>();
    // Any number is compared as a double, so 0 and 0.0 both count.
    if (it->is_number()) return it->get<double>() == 0.0;
    return false;
}

bool common_success(const Json& reply) { return is_zero(reply, "code") || is_zero(reply, "status"); }

bool health_success(const Json& reply) {
    auto present_nonzero = [&](const char* key) {
        auto it = reply.find(key);
        // Present, not null and not zero; {"code":1} with no status is therefore still a success.
        return it != reply.end() && !it->is_null() && !is_zero(reply, key);
    };
    return !(present_nonzero("code") && present_nonzero("status"));
}

bool upload_success(const Json& reply) { return is_zero(reply, "code"); }

std::string reply_message(const Json& reply) {
    if (!reply.is_object()) return {};
    auto it = reply.find("message");
    if (it == reply.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A message that is neither a string nor null is shown as its JSON text.
    return json_text(*it);
}

}  // namespace gadri::service
