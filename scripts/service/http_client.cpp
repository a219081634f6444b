#include "service/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/platform.h"
#include "common/reason_phrase.h"
#include "common/unicode.h"
#include "service/messages.h"
#include "service/redirect_policy.h"

namespace gadri::service {
namespace {

CallLimits _call_limits = kCallLimits;

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a reply's body goes. Past kMaxReplyBodyBytes the callback refuses
// the data, which makes libcurl end the transfer with a write error.
struct BodySink {
    std::string* body;
    bool over_limit = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t len = size * n;
    if (len > kMaxReplyBodyBytes - sink->body->size()) {
        sink->over_limit = true;
        return 0;
    }
    sink->body->append(data, len);
    return len;
}

std::string without_query(const std::string& url) {
    return url.substr(0, url.find('?'));
}

struct StringSource {
    const std::string& text;
    size_t pos;
};

size_t on_read_string(char* buffer, size_t size, size_t n, void* user) {
    auto* src = static_cast<StringSource*>(user);
    size_t len = std::min(size * n, src->text.size() - src->pos);
    std::memcpy(buffer, src->text.data() + src->pos, len);
    src->pos += len;
    return len;
}

struct FileSource {
    std::FILE* f = nullptr;
    std::uint64_t left = 0;  // bytes of the range still to send
};

// What the transfer-progress callback of an upload works with.
struct ProgressHook {
    const HttpClient::UploadProgress* progress;  // may be empty
    const std::atomic<bool>* stop;               // may be null
};

// libcurl's transfer-progress callback for an upload: passes on the bytes
// sent, and stops the transfer once the stop flag is up.
int on_upload_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    const auto& hook = *static_cast<const ProgressHook*>(user);
    if (hook.stop && hook.stop->load(std::memory_order_relaxed)) return 1;
    if (ulnow > 0 && *hook.progress) (*hook.progress)(static_cast<std::uint64_t>(ulnow));
    return 0;
}

// Keeps the ETag of a reply. libcurl hands over every header line of every
// reply (a redirect's too), each ending in CRLF.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* etag = static_cast<std::string*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        etag->clear();
    } else if (len > 5 && ascii_iequals(line.substr(0, 5), "etag:")) {
        *etag = trim(std::string(line.substr(5)));
    }
    return len;
}

// How a libcurl failure counts for a retry.
TransportError::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        // A send that broke on a kept connection, which libcurl could not
        // make again on a fresh one because the body cannot be rewound.
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
            return TransportError::Kind::connection;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::stalled;
        default:
            return TransportError::Kind::other;
    }
}

bool seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// What libcurl reads from a file and hands to TLS at a time. Its default of
// 64 KiB costs one read and a run of small socket writes per 64 KiB; where a
// socket write is dear (Windows under Wine most of all) that bounds the upload
// rate, and a larger block costs only this much memory per upload in flight.
constexpr long kUploadBufferBytes = 1 << 20;

size_t on_read_file(char* buffer, size_t size, size_t n, void* user) {
    auto* src = static_cast<FileSource*>(user);
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, src->left));
    if (want == 0) return 0;
    size_t got = std::fread(buffer, 1, want, src->f);
    if (got == 0 && std::ferror(src->f)) return CURL_READFUNC_ABORT;
    src->left -= got;
    return got;
}

// Header values travel as ISO-8859-1; a value outside it, or one that holds CR,
// LF or NUL, cannot be sent and fails before anything leaves. The message
// names the header, never its value.
curl_slist* build_header_list(const Headers& headers) {
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        auto latin1 = to_latin1(h.value);
        bool bad = !latin1 || latin1->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
        if (bad) {
            curl_slist_free_all(list);
            throw std::runtime_error(messages::header_not_sendable(h.name));
        }
        std::string line = h.name + (latin1->empty() ? ";" : ": " + *latin1);
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to large uploads; send bodies at once.
    list = curl_slist_append(list, "Expect:");
    // A request carries the caller's headers and the client's own framing
    // headers only; without this libcurl adds "Accept: */*".
    bool has_accept = std::any_of(headers.begin(), headers.end(),
                                  [](const Header& h) { return ascii_iequals(h.name, "Accept"); });
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    return list;
}

}  // namespace

std::chrono::milliseconds CallLimits::upload_call(std::uint64_t size) const {
    if (upload_floor_bytes_per_second == 0) return upload_base;
    const std::uint64_t ms =
        (size * 1000 + upload_floor_bytes_per_second - 1) / upload_floor_bytes_per_second;
    return upload_base + std::chrono::milliseconds(ms);
}

const CallLimits& call_limits() {
    return _call_limits;
}

void set_call_limits(const CallLimits& limits) {
    _call_limits = limits;
}

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? messages::in_seconds(ms / 1000) : messages::in_milliseconds(ms);
}

std::string form_encode(const QueryParams& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += percent_encode(k, {}, /*space_as_plus=*/true);
        out += '=';
        out += percent_encode(v, {}, /*space_as_plus=*/true);
    }
    return out;
}

void raise_for_status(const HttpReply& reply) {
    if (reply.status >= 400 && reply.status <= 599) {
        throw HttpStatusError(
            reply.status,
            messages::status_failed(reply.status, reason_phrase(static_cast<int>(reply.status)),
                                    without_query(reply.url)));
    }
}

struct HttpClient::Impl {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kClockSlack{100};

    CURL* curl = nullptr;
    std::string ca_bundle;
    UploadProgress upload_progress;
    const std::atomic<bool>* stop_flag = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The failure of a call that ran out of its whole-call limit.
    static TransportError out_of_time(const std::string& url, std::chrono::milliseconds limit) {
        return TransportError(messages::call_out_of_time(without_query(url), limit_text(limit)),
                              TransportError::Kind::call_limit);
    }

    // One request and its reply, ending by `deadline`; libcurl itself follows
    // no redirect. Sets `redirect_url` to the reply's Location resolved
    // against `url`, or "".
    HttpReply perform_once(const std::string& url, curl_slist* headers, int timeout_s,
                           Clock::time_point deadline, std::chrono::milliseconds limit,
                           const std::function<void(CURL*)>& configure, std::string& redirect_url) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw out_of_time(url, limit);
        HttpReply reply;
        BodySink sink{&reply.body};
        curl_easy_reset(curl);
        errbuf[0] = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // The service and the object store are spoken to in HTTP/1.1 only:
        // the reply and redirect handling here is written for it.
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_bundle.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
        } else {
#ifdef _WIN32
            // The Windows build carries no CA file of its own: peers are
            // verified against the system's certificate store, as every
            // other program on the machine verifies them.
            curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        }
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        // Bound the set-up and every wait for data by the call's time-out...
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_s));
        // ...and the whole exchange by what is left of the call's limit.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.etag);
        configure(curl);
        CURLcode rc = curl_easy_perform(curl);
        if (sink.over_limit)
            throw TransportError(
                messages::reply_too_large(without_query(url), kMaxReplyBodyBytes >> 20));
        // libcurl times the call by a clock of its own, which may end it a
        // millisecond or so before `deadline` by ours.
        if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + kClockSlack >= deadline)
            throw out_of_time(url, limit);
        if (rc != CURLE_OK) {
            std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            throw TransportError(messages::cannot_connect(without_query(url), detail), kind_of(rc));
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* ct = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            reply.content_type = ct;
        char* eff = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
            reply.url = eff;
        char* next = nullptr;
        redirect_url.clear();
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
            redirect_url = next;
        return reply;
    }

    HttpReply post(const std::string& url, const Headers& headers, const std::string& body,
                   int timeout_s, bool follow);

    // A call with its redirects, all within `limit`. `configure_write` sets
    // up the first request (a GET when null); a hop that turns into a GET
    // sends no body.
    HttpReply perform(const std::string& url, const Headers& headers, int timeout_s,
                      std::chrono::milliseconds limit, Method method,
                      const std::function<void(CURL*)>& configure_write, bool follow) {
        const Clock::time_point deadline = Clock::now() + limit;
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(build_header_list(headers),
                                                                         curl_slist_free_all);
        const std::function<void(CURL*)> configure_get = [](CURL* c) {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        };
        const std::string origin = url_origin(url).value_or("");
        std::string current = url;
        std::string location;
        for (int hops = 0;; ++hops) {
            const auto& configure = method == Method::get ? configure_get : configure_write;
            HttpReply reply =
                perform_once(current, list.get(), timeout_s, deadline, limit, configure, location);
            if (!follow) return reply;
            RedirectStep step = next_after_reply(origin, method, reply.status, location);
            if (step.kind == RedirectStep::final_reply) return reply;
            if (step.kind == RedirectStep::refuse)
                throw TransportError(
                    messages::request_not_completed(without_query(current), step.message));
            if (hops == kMaxRedirects)
                throw TransportError(messages::request_not_completed(
                    without_query(url), messages::too_many_redirects(kMaxRedirects)));
            current = std::move(step.url);
            method = step.method;
        }
    }
};

HttpReply HttpClient::Impl::post(const std::string& url, const Headers& headers,
                                 const std::string& body, int timeout_s, bool follow) {
    StringSource source{body, 0};
    return perform(
        url, headers, timeout_s, call_limits().service_call, Method::write,
        [&](CURL* c) {
            // The body goes out through a read callback without a seek callback:
            // libcurl then cannot rewind it, so it never sends a write a second
            // time on its own when a reused connection closes without a reply
            // (a create must not make two drafts). Such a write fails instead.
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_string);
            curl_easy_setopt(c, CURLOPT_READDATA, &source);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        },
        follow);
}

HttpClient::HttpClient(std::string ca_bundle) : impl_(std::make_unique<Impl>()) {
    ensure_curl_global();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw std::runtime_error(messages::kHttpSessionNotCreated);
    impl_->ca_bundle = std::move(ca_bundle);
}

HttpClient::~HttpClient() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpReply HttpClient::get(const std::string& url, const Headers& headers, int timeout_s) {
    return impl_->perform(url, headers, timeout_s, call_limits().service_call, Method::get, nullptr,
                          /*follow=*/true);
}

HttpReply HttpClient::post(const std::string& url, const Headers& headers, const std::string& body,
                           int timeout_s) {
    return impl_->post(url, headers, body, timeout_s, /*follow=*/true);
}

void HttpClient::set_upload_progress(UploadProgress progress) {
    impl_->upload_progress = std::move(progress);
}

const HttpClient::UploadProgress& HttpClient::upload_progress() const {
    return impl_->upload_progress;
}

const std::string& HttpClient::ca_bundle() const {
    return impl_->ca_bundle;
}

void HttpClient::set_stop_flag(const std::atomic<bool>* flag) {
    impl_->stop_flag = flag;
}

HttpReply HttpClient::put_file(const std::string& url, const Headers& headers,
                               const std::filesystem::path& file, std::uint64_t size, int timeout_s) {
    return put_file_range(url, headers, file, 0, size, timeout_s);
}

HttpReply HttpClient::put_file_range(const std::string& url, const Headers& headers,
                                     const std::filesystem::path& file, std::uint64_t offset,
                                     std::uint64_t length, int timeout_s) {
    FileSource src;
    src.f = platform::open_file(file, "rb");
    if (!src.f) throw std::runtime_error(messages::file_unreadable(platform::utf8_of(file)));
    src.left = length;
    ProgressHook hook{&impl_->upload_progress, impl_->stop_flag};
    try {
        if (offset > 0 && !seek_to(src.f, offset))
            throw std::runtime_error(messages::file_unreadable(platform::utf8_of(file)));
        // A redirect is not followed: the body would have to be sent again,
        // and the request's credentials belong to this host only.
        auto reply = impl_->perform(
            url, headers, timeout_s, call_limits().upload_call(length), Method::write,
            [&](CURL* c) {
                curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_file);
                curl_easy_setopt(c, CURLOPT_READDATA, &src);
                curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
                curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
                if (hook.stop || impl_->upload_progress) {
                    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
                    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_upload_progress);
                    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hook);
                }
            },
            /*follow=*/false);
        std::fclose(src.f);
        return reply;
    } catch (...) {
        std::fclose(src.f);
        throw;
    }
}

HttpReply HttpClient::del(const std::string& url, const Headers& headers, int timeout_s) {
    return impl_->perform(
        url, headers, timeout_s, call_limits().service_call, Method::write,
        [](CURL* c) { curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); },
        /*follow=*/false);
}

HttpReply HttpClient::post_here(const std::string& url, const Headers& headers,
                                const std::string& body, int timeout_s) {
    return impl_->post(url, headers, body, timeout_s, /*follow=*/false);
}

}  // namespace gadri::service
