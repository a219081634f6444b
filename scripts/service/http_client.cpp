#include "service/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/unicode.h"

namespace gadri::service {
namespace {

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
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
};

size_t on_read_file(char* buffer, size_t size, size_t n, void* user) {
    auto* src = static_cast<FileSource*>(user);
    size_t got = std::fread(buffer, 1, size * n, src->f);
    if (got == 0 && std::ferror(src->f)) return CURL_READFUNC_ABORT;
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
            throw std::runtime_error("请求头 " + h.name +
                                     " 含有无法作为 HTTP 头发送的字符（只能使用 ISO-8859-1 字符，且不得含换行或空字符）");
        }
        std::string line = h.name + (latin1->empty() ? ";" : ": " + *latin1);
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to large uploads; send bodies at once.
    list = curl_slist_append(list, "Expect:");
    return list;
}

}  // namespace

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

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

void raise_for_status(const HttpReply& reply) {
    if (reply.status >= 400 && reply.status <= 599) {
        std::string kind = reply.status < 500 ? "Client Error" : "Server Error";
        std::string url = reply.url.substr(0, reply.url.find('?'));
        throw HttpStatusError(reply.status, std::to_string(reply.status) + " " + kind + ": " +
                                                reason_phrase(static_cast<int>(reply.status)) +
                                                " for url: " + url);
    }
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    std::string ca_bundle;
    char errbuf[CURL_ERROR_SIZE] = {};

    HttpReply perform(const std::string& url, const Headers& headers, int timeout_s,
                      const std::function<void(CURL*)>& configure) {
        HttpReply reply;
        curl_slist* list = build_header_list(headers);
        curl_easy_reset(curl);
        errbuf[0] = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        // Bound the set-up and every wait for data, not the exchange as a whole.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_s));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        configure(curl);
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(list);
        if (rc != CURLE_OK) {
            std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            throw TransportError("无法连接 " + url.substr(0, url.find('?')) + "：" + detail);
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* ct = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.content_type = ct;
        char* eff = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) reply.url = eff;
        return reply;
    }
};

HttpClient::HttpClient(std::string ca_bundle) : impl_(std::make_unique<Impl>()) {
    ensure_curl_global();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw std::runtime_error("无法创建 HTTP 会话");
    impl_->ca_bundle = std::move(ca_bundle);
}

HttpClient::~HttpClient() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpReply HttpClient::get(const std::string& url, const Headers& headers, int timeout_s) {
    return impl_->perform(url, headers, timeout_s, [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); });
}

HttpReply HttpClient::post(const std::string& url, const Headers& headers, const std::string& body,
                           int timeout_s) {
    StringSource source{body, 0};
    return impl_->perform(url, headers, timeout_s, [&](CURL* c) {
        // The body goes out through a read callback without a seek callback:
        // libcurl then cannot rewind it, so it never sends a write a second
        // time on its own when a reused connection closes without a reply
        // (a create must not make two drafts). Such a write fails instead.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_string);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    });
}

HttpReply HttpClient::put_file(const std::string& url, const Headers& headers,
                               const std::filesystem::path& file, std::uint64_t size, int timeout_s) {
    FileSource src;
    src.f = std::fopen(file.c_str(), "rb");
    if (!src.f) throw std::runtime_error("无法读取文件：" + file.string());
    try {
        auto reply = impl_->perform(url, headers, timeout_s, [&](CURL* c) {
            // A redirect is not followed: the body would have to be sent
            // again, and the request's credentials belong to this host only.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_file);
            curl_easy_setopt(c, CURLOPT_READDATA, &src);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        });
        std::fclose(src.f);
        return reply;
    } catch (...) {
        std::fclose(src.f);
        throw;
    }
}

}  // namespace gadri::service
