#include "service/object_store.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/reason_phrase.h"
#include "common/unicode.h"

namespace gadri::service {
namespace {

// How long a signature stays valid, and how far back it starts so that a
// local clock a little ahead of the store's does not make it "not yet valid".
constexpr std::int64_t kSignatureLifetime = 3600;
constexpr std::int64_t kClockAllowance = 60;

// The list ("a;b") and the canonical pairs ("a=1&b=2") of a set of names and
// values: names lower-cased and encoded, values encoded, sorted by name.
std::pair<std::string, std::string> canonical(
    const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(items.size());
    for (const auto& [name, value] : items)
        encoded.emplace_back(cos_url_encode(ascii_lower(name)), cos_url_encode(value));
    std::sort(encoded.begin(), encoded.end());
    std::string list, pairs;
    for (const auto& [name, value] : encoded) {
        if (!list.empty()) {
            list += ';';
            pairs += '&';
        }
        list += name;
        pairs += name + "=" + value;
    }
    return {list, pairs};
}

std::string xml_text(std::string_view body, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    size_t start = body.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = body.find(close, start);
    if (end == std::string_view::npos) return {};
    std::string_view raw = body.substr(start, end - start);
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
    for (const std::string* secret : {&c.secret_key, &c.session_token, &c.secret_id}) {
        if (secret->empty()) continue;
        for (size_t at; (at = text.find(*secret)) != std::string::npos;)
            text.replace(at, secret->size(), "***");
    }
    return text;
}

}  // namespace

std::string cos_url_encode(std::string_view text) {
    return percent_encode(text);
}

std::string object_url_path(std::string_view key) {
    return "/" + percent_encode(key, "/");
}

Signature sign_request(const SignatureInput& in, std::string_view secret_id,
                       std::string_view secret_key) {
    Signature s;
    s.key_time = std::to_string(in.start) + ";" + std::to_string(in.end);
    s.sign_key = hmac_sha1_hex(secret_key, s.key_time);
    std::tie(s.url_param_list, s.http_parameters) = canonical({in.params.begin(), in.params.end()});
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : in.headers) headers.emplace_back(h.name, h.value);
    std::tie(s.header_list, s.http_headers) = canonical(headers);
    s.http_string = ascii_lower(in.method) + "\n" + in.path + "\n" + s.http_parameters + "\n" +
                    s.http_headers + "\n";
    s.string_to_sign = "sha1\n" + s.key_time + "\n" + sha1_hex(s.http_string) + "\n";
    s.signature = hmac_sha1_hex(s.sign_key, s.string_to_sign);
    s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) +
                      "&q-sign-time=" + s.key_time + "&q-key-time=" + s.key_time +
                      "&q-header-list=" + s.header_list + "&q-url-param-list=" + s.url_param_list +
                      "&q-signature=" + s.signature;
    return s;
}

StoreError parse_store_error(std::string_view body) {
    return {xml_text(body, "Code"), xml_text(body, "Message")};
}

void put_object(HttpClient& http, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, int timeout_s) {
    // Every header that describes the body or names the bucket is signed, so
    // that none of them can be changed on the way without the store noticing.
    Headers headers{
        {"Host", address.host()},
        {"Content-Length", std::to_string(digest.size)},
        {"Content-MD5", digest.md5_base64()},
        {"Content-Type", content_type},
        {"x-cos-security-token", credentials.session_token},
    };
    SignatureInput input;
    input.method = "PUT";
    input.path = "/" + address.key;
    input.headers = headers;
    input.start = static_cast<std::int64_t>(std::time(nullptr)) - kClockAllowance;
    input.end = input.start + kClockAllowance + kSignatureLifetime;
    headers.push_back(
        {"Authorization",
         sign_request(input, credentials.secret_id, credentials.secret_key).authorization});

    std::string url = "https://" + address.host() + object_url_path(address.key);
    HttpReply reply;
    try {
        reply = http.put_file(url, headers, file, digest.size, timeout_s);
    } catch (const TransportError& e) {
        throw std::runtime_error(
            without_credentials("对象存储上传失败：" + std::string(e.what()), credentials));
    }
    if (reply.status >= 200 && reply.status <= 299) return;
    StoreError err = parse_store_error(reply.body);
    std::string detail;
    if (!err.code.empty()) detail = err.code;
    if (!err.message.empty()) detail += (detail.empty() ? "" : ": ") + err.message;
    if (detail.empty()) detail = reason_phrase(static_cast<int>(reply.status));
    throw std::runtime_error(without_credentials(
        "对象存储上传失败（HTTP " + std::to_string(reply.status) + "）：" + detail, credentials));
}

}  // namespace gadri::service
