// A service session: one HTTP session with the header set that the service
// expects from its own web pages, opened for one piece of work and dropped
// with it. Opening reads the cookie file anew and fetches a fresh CSRF token,
// so a new cookie applies from the next piece of work on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json_text.h"
#include "service/http_client.h"
#include "service/object_upload.h"

namespace gadri::service {

// The cookie file: NADIRO_COOKIE_FILE as set at this moment, else the
// location fixed at start (cookie_file_default()).
std::filesystem::path cookie_file_path();
// NADIRO_COOKIE_FILE as found when the program started, else
// ~/.gadri-nadiro-cookie.
const std::filesystem::path& cookie_file_default();
// Call early in main() so that the default location is fixed at start.
void fix_cookie_file_default();

// The largest cookie file that is read. A pushed cookie is at most 32768
// bytes and a browser's Cookie header stays within a few KiB; a file past
// this is not a cookie, and reading it would cost memory at every session.
inline constexpr std::uint64_t kMaxCookieFileBytes = 64 * 1024;

// The bytes of a cookie file; throws the system's error for a file that
// cannot be read, and a failure naming the file and kMaxCookieFileBytes for
// one that is larger, after reading at most one piece past the limit.
std::string read_cookie_file(const std::filesystem::path& path);

// The cookie text: the file read as UTF-8 with replacement, trimmed.
std::string read_cookie_text();

// The landing page as text: decoded by the charset parameter of its reply's
// Content-Type, else (no charset, or one that is not known) read byte for
// byte as ISO-8859-1, the HTTP client's default for text.
std::string landing_page_text(const HttpReply& reply);

// The first token of <meta name="csrf-token" content="...">, or "".
std::string find_csrf_token(std::string_view page);

class ServiceSession {
public:
    ServiceSession(std::unique_ptr<HttpClient> http, Headers headers, std::string base_url);

    // The six headers of every service call, in order.
    const Headers& headers() const { return headers_; }
    HttpClient& http() { return *http_; }
    // The connections for uploads to the object store, trusting what http()
    // trusts; made on first use and kept for the session.
    UploadLanes& upload_lanes();
    const std::string& base_url() const { return base_url_; }

    // GET base_url + path with the query form-encoded in the order given.
    HttpReply get(const std::string& path, const QueryParams& query, int timeout_s);
    // POST base_url + path with a JSON text body.
    HttpReply post(const std::string& path, const std::string& body, int timeout_s);

private:
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<UploadLanes> lanes_;
    Headers headers_;
    std::string base_url_;
};

ServiceSession api_session();

// The reply body as JSON, whatever the status. An empty or non-JSON body
// fails with ConnectorError(interface, "接口返回为空或非 JSON…", reply status).
Json nadiro_json(const HttpReply& reply, const std::string& interface);

// A `code` or `status` counts as 0 when it is a JSON number equal to zero or
// false; null, an absent key and every other value are not 0.
bool is_zero(const Json& reply, const char* key);
// code is 0 or status is 0.
bool common_success(const Json& reply);
// Unless code and status are both present, not null and not 0.
bool health_success(const Json& reply);
// code is 0.
bool upload_success(const Json& reply);

// The reply's `message` as text for a failure ("" when absent or null).
std::string reply_message(const Json& reply);

}  // namespace gadri::service
