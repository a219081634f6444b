/*
 * Makes signed calls to the object store's XML API. Each public call builds its headers with
 * signed_headers and its URL with object_url, then sends a single request through store_call,
 * which turns a transport error or a non-2xx status into a StoreFailure whose text has every
 * credential replaced by "***". sign_request derives the signature in a fixed order: key time,
 * sign key, canonical parameters and headers, the hashed request text, and the final HMAC packed
 * into Authorization. The multipart calls depend on each other: initiate_multipart returns the
 * upload id that upload_part, complete_multipart and abort_multipart take, and complete_multipart
 * needs the parts' ETags in part-number order.
 */
#include "service/object_store.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/reason_phrase.h"
#include "common/unicode.h"
#include "service/messages.h"

namespace gadri::service {
namespace {

// How long a signature stays valid, and how far back it starts so that a
// local clock a little ahead of the store's does not make it "not yet valid".
constexpr std::int64_t kSignatureLifetime = 3600;
// With start = now - 60 and end = start + 60 + 3600, a signature made at time 1000 covers 940 to
// 4600: it holds from 60 seconds before signing until an hour after.
constexpr std::int64_t kClockAllowance = 60;

// The list ("a;b") and the canonical pairs ("a=1&b=2") of a set of names and
// values: names lower-cased and encoded, values encoded, sorted by name.
std::pair<std::string, std::string> canonical(
    const std::vector<std::pair<std::string, std::string>>& items) {
    // Names and values are encoded before sorting, so the order is that of the encoded,
    // lower-cased names, and two entries with the same name are ordered by their encoded values.
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(items.size());
    for (const auto& [name, value] : items)
        encoded.emplace_back(cos_url_encode(ascii_lower(name)), cos_url_encode(value));
    std::sort(encoded.begin(), encoded.end());
    std::string list, pairs;
    for (const auto& [name, value] : encoded) {
        // Separators go only between entries; an empty input gives two empty strings.
        if (!list.empty()) {
            list += ';';
            pairs += '&';
        }
        list += name;
        pairs += name + "=" + value;
    }
    return {list, pairs};
}

// Uses a plain substring search, not an XML parser: it takes the first opening tag anywhere in the
// body and the first closing tag after it, and returns "" when either is missing.
std::string xml_text(std::string_view body, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t start = body.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = body.find(close, start);
    if (end == std::string_view::npos) return {};
    std::string_view raw = body.substr(start, end - start);
    // Only these five named entities are decoded; any other "&" sequence, such as a numeric
    // reference, is copied as written.
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (raw.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += raw[i++];
    }
    return trim(utf8_with_replacement(out));
}

// A store that echoes a credential in its error text must not carry it into
// our message.
std::string without_credentials(std::string text, const TemporaryCredentials& c) {
    // Each non-empty secret is replaced at every place it occurs. An empty one is skipped, because
    // find("") matches at every position, so the loop would never end.
    for (const std::string* secret : {&c.secret_key, &c.session_token, &c.secret_id}) {
        if (secret->empty()) continue;
        for (size_t at; (at = text.find(*secret)) != std::string::npos;)
            text.replace(at, secret->size(), "***");
    }
    return text;
}

// Escapes the same five characters that xml_text decodes. ETags are quoted strings in HTTP, so
// their quotes become &quot; in the body that completes a multipart upload.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string cos_url_encode(std::string_view text) {
    return percent_encode(text);
}

std::string object_url_path(std::string_view key) {
    // The path starts with "/" and keeps "/" as it is, so the key "a b/c.wav" becomes
    // "/a%20b/c.wav".
    std::string path(1, '/');
    path += percent_encode(key, "/");
    return path;
}

Signature sign_request(const SignatureInput& in, std::string_view secret_id,
                       std::string_view secret_key) {
    Signature s;
    // The key time is "start;end" in seconds, for example "940;4600", and is used below as both
    // q-sign-time and q-key-time.
    s.key_time = std::to_string(in.start) + ";" + std::to_string(in.end);
    // The sign key is the hex HMAC-SHA1 of the key time under the secret key; that hex text, not
    // raw bytes, then keys the final HMAC.
    s.sign_key = hmac_sha1_hex(secret_key, s.key_time);
    // The names joined by ";" go to q-url-param-list, and the "name=value" pairs go into the
    // request text that is signed.
    std::tie(s.url_param_list, s.http_parameters) = canonical({in.params.begin(), in.params.end()});
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : in.headers) headers.emplace_back(h.name, h.value);
    std::tie(s.header_list, s.http_headers) = canonical(headers);
    // The method is lower-cased, but the path is used decoded, as SignatureInput holds it. The
    // trailing newline is part of the signed text, so leaving it out changes the signature.
    s.http_string = ascii_lower(in.method) + "\n" + in.path + "\n" + s.http_parameters + "\n" +
                    s.http_headers + "\n";
    // The string to sign carries the SHA-1 hex of the request text, not the text itself.
    s.string_to_sign = "sha1\n" + s.key_time + "\n" + sha1_hex(s.http_string) + "\n";
    s.signature = hmac_sha1_hex(s.sign_key, s.string_to_sign);
    // Only secret_id appears in the clear; the secret key enters only through the two HMACs.
    s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) +
                      "&q-sign-time=" + s.key_time + "&q-key-time=" + s.key_time +
                      "&q-header-list=" + s.header_list + "&q-url-param-list=" + s.url_param_list +
                      "&q-signature=" + s.signature;
    return s;
}

StoreError parse_store_error(std::string_view body) {
    return {xml_text(body, "Code"), xml_text(body, "Message")};
}

// When outcome.transport is set, the message carries no HTTP status; otherwise it shows the
// reply's status.
StoreFailure::StoreFailure(TryOutcome outcome, std::string detail)
    : std::runtime_error(messages::store_upload_failed(
          outcome.transport ? std::nullopt : std::optional<long>(outcome.status), detail)),
      outcome_(outcome),
      detail_(std::move(detail)) {}

// Rebuilds the text from the stored outcome and the raw detail, so the file name can be added
// after the failure has been thrown.
std::string StoreFailure::message_for(std::string_view name) const {
    return messages::store_upload_failed(
        std::string(name), outcome_.transport ? std::nullopt : std::optional<long>(outcome_.status),
        detail_);
}

namespace {

// `headers` with the Authorization that signs them, the method, the key and
// the query parameters.
Headers signed_headers(const char* method, const ObjectAddress& address,
                       const QueryParams& params, Headers headers,
                       const TemporaryCredentials& credentials) {
    // Host and the session token are added before signing, so both are covered by it.
    // Authorization is appended only after signing, so it never signs itself.
    headers.insert(headers.begin(), {"Host", address.host()});
    headers.push_back({"x-cos-security-token", credentials.session_token});
    SignatureInput input;
    input.method = method;
    input.path = "/" + address.key;
    input.params = params;
    input.headers = headers;
    // Both bounds come from the local clock when the headers are built, so the request has to go
    // out within the hour that follows.
    input.start = static_cast<std::int64_t>(std::time(nullptr)) - kClockAllowance;
    input.end = input.start + kClockAllowance + kSignatureLifetime;
    headers.push_back(
        {"Authorization",
         sign_request(input, credentials.secret_id, credentials.secret_key).authorization});
    return headers;
}

// The object's URL with the query: a parameter without a value is written
// bare ("?uploads").
std::string object_url(const ObjectAddress& address, const QueryParams& params) {
    // The URL carries the percent-encoded path, while the signature is computed over the decoded
    // "/" + key.
    std::string url = "https://" + address.host();
    url += object_url_path(address.key);
    char sep = '?';
    for (const auto& [name, value] : params) {
        url += sep;
        url += cos_url_encode(name);
        if (!value.empty()) {
            url += '=';
            url += cos_url_encode(value);
        }
        sep = '&';
    }
    return url;
}

// The store's error as a failure's detail: "Code: Message", either alone, or
// `fallback` when the reply named neither.
std::string error_detail(const StoreError& err, std::string fallback) {
    // For example, code NoSuchKey with message "x" gives "NoSuchKey: x", and a message alone gives
    // just the message.
    std::string detail = err.code;
    if (!err.message.empty()) detail += (detail.empty() ? "" : ": ") + err.message;
    return detail.empty() ? fallback : detail;
}

// Sends one request through `send`; a transport failure or an answer
// outside 2xx becomes a StoreFailure with no credential in it.
template <typename Send>
HttpReply store_call(const TemporaryCredentials& credentials, Send&& send) {
    HttpReply reply;
    try {
        reply = send();
    } catch (const TransportError& e) {
        // A transport failure is recorded with status 0 and its kind, and its text is scrubbed of
        // credentials as well.
        throw StoreFailure({0, e.kind()}, without_credentials(e.what(), credentials));
    }
    // Only 200–299 pass; a 3xx reaching this point counts as a failure too.
    if (reply.status >= 200 && reply.status <= 299) return reply;
    throw StoreFailure({reply.status, std::nullopt},
                       without_credentials(error_detail(parse_store_error(reply.body),
                                                        reason_phrase(static_cast<int>(reply.status))),
                                           credentials));
}

// A 2xx reply that lacks what it should carry.
[[noreturn]] void incomplete_reply(const HttpReply& reply, const std::string& what) {
    throw StoreFailure({reply.status, std::nullopt}, messages::store_reply_lacks(what));
}

}  // namespace

void put_object(HttpClient& http, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, int timeout_s) {
    // There are no query parameters. Length and MD5 come from the digest taken earlier, so the
    // file must still match it when it is sent.
    const Headers headers = signed_headers("PUT", address, {},
                                           {{"Content-Length", std::to_string(digest.size)},
                                            {"Content-MD5", digest.md5_base64()},
                                            {"Content-Type", content_type}},
                                           credentials);
    const std::string url = object_url(address, {});
    // The reply itself is discarded; success means only that store_call did not throw.
    store_call(credentials, [&] { return http.put_file(url, headers, file, digest.size, timeout_s); });
}

std::string initiate_multipart(HttpClient& http, const ObjectAddress& address,
                               const TemporaryCredentials& credentials,
                               const std::string& content_type, int timeout_s) {
    // The empty value makes object_url write a bare "?uploads" and the signature include
    // "uploads=".
    const QueryParams params{{"uploads", ""}};
    const Headers headers = signed_headers(
        "POST", address, params, {{"Content-Length", "0"}, {"Content-Type", content_type}},
        credentials);
    const std::string url = object_url(address, params);
    HttpReply reply =
        store_call(credentials, [&] { return http.post_here(url, headers, {}, timeout_s); });
    // An absent or empty UploadId in a 2xx reply is turned into a failure, so callers never
    // receive an empty id.
    std::string id = xml_text(reply.body, "UploadId");
    if (id.empty()) incomplete_reply(reply, "UploadId");
    return id;
}

std::string upload_part(HttpClient& http, const ObjectAddress& address,
                        const TemporaryCredentials& credentials, const std::string& upload_id,
                        std::uint64_t number, const std::filesystem::path& file, PartRange range,
                        const std::string& md5, int timeout_s) {
    const QueryParams params{{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
    const Headers headers = signed_headers("PUT", address, params,
                                           {{"Content-Length", std::to_string(range.length)},
                                            {"Content-MD5", base64(md5)}},
                                           credentials);
    const std::string url = object_url(address, params);
    HttpReply reply = store_call(credentials, [&] {
        return http.put_file_range(url, headers, file, range.offset, range.length, timeout_s);
    });
    if (reply.etag.empty()) incomplete_reply(reply, "ETag");
    return reply.etag;
}

std::string complete_multipart_body(const std::vector<std::string>& etags) {
    std::string body = "<CompleteMultipartUpload>";
    // Parts are numbered from 1 in the order of `etags`, so etags[0] must be part 1's ETag; an
    // empty list yields the element with no parts inside.
    for (size_t i = 0; i < etags.size(); ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                xml_escape(etags[i]) + "</ETag></Part>";
    }
    return body + "</CompleteMultipartUpload>";
}

void complete_multipart(HttpClient& http, const ObjectAddress& address,
                        const TemporaryCredentials& credentials, const std::string& upload_id,
                        const std::vector<std::string>& etags, int timeout_s) {
    const QueryParams params{{"uploadId", upload_id}};
    const std::string body = complete_multipart_body(etags);
    const Headers headers = signed_headers("POST", address, params,
                                           {{"Content-Length", std::to_string(body.size())},
                                            {"Content-MD5", base64(md5_raw(body))},
                                            {"Content-Type", "application/xml"}},
                                           credentials);
    const std::string url = object_url(address, params);
    HttpReply reply =
        store_call(credentials, [&] { return http.post_here(url, headers, body, timeout_s); });
    // The store answers 200 as soon as it starts joining the parts, and
    // reports a failure that comes later in the body.
    if (reply.body.find("<Error>") != std::string::npos) {
        // A missing code becomes InternalError and the failure is given status 500, so it reads as
        // a server error even though the reply was 200. Because the code is never empty at this
        // point, the empty fallback is never used.
        StoreError err = parse_store_error(reply.body);
        if (err.code.empty()) err.code = "InternalError";
        throw StoreFailure({500, std::nullopt},
                           without_credentials(error_detail(err, {}), credentials));
    }
    // A 2xx body that has neither <Error> nor the result element is treated as an incomplete
    // reply.
    if (reply.body.find("<CompleteMultipartUploadResult") == std::string::npos)
        incomplete_reply(reply, "CompleteMultipartUploadResult");
}

void abort_multipart(HttpClient& http, const ObjectAddress& address,
                     const TemporaryCredentials& credentials, const std::string& upload_id,
                     int timeout_s) {
    const QueryParams params{{"uploadId", upload_id}};
    const Headers headers = signed_headers("DELETE", address, params, {}, credentials);
    const std::string url = object_url(address, params);
    try {
        // Only a 404 is swallowed. Any other status, and a transport failure with status 0, is
        // rethrown to the caller.
        store_call(credentials, [&] { return http.del(url, headers, timeout_s); });
    } catch (const StoreFailure& e) {
        if (e.outcome().status != 404) throw;
    }
}

}  // namespace gadri::service
