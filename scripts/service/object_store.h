// The object store's XML API, as far as the material upload needs it: one
// signed PUT of a local file, its body streamed from disk.
//
// Requests are signed with the store's HMAC-SHA1 scheme: a sign key derived
// from the secret key and the key time, a canonical text of method, path,
// parameters and headers, and the resulting q-signature in Authorization.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "service/digest.h"
#include "service/http_client.h"

namespace gadri::service {

// Temporary credentials handed out for one upload. They are secrets: never
// put any of them into a message.
struct TemporaryCredentials {
    std::string secret_id;
    std::string secret_key;
    std::string session_token;
};

// The store's percent-encoding: every byte except A-Z a-z 0-9 - _ . ~ as %XX
// with upper-case hexadecimal digits.
std::string cos_url_encode(std::string_view text);

// The request path of an object: "/" and the key, percent-encoded like
// cos_url_encode but keeping "/".
std::string object_url_path(std::string_view key);

struct SignatureInput {
    std::string method;  // "PUT"
    std::string path;    // the decoded path: "/" and the object key
    QueryParams params;  // decoded names and values
    Headers headers;     // names and values as they are sent
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The signature with its intermediate texts, which tests compare.
struct Signature {
    std::string key_time;
    std::string sign_key;
    std::string url_param_list;
    std::string http_parameters;
    std::string header_list;
    std::string http_headers;
    std::string http_string;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;  // the Authorization header's value
};
Signature sign_request(const SignatureInput& input, std::string_view secret_id,
                       std::string_view secret_key);

// Where an object goes: https://{bucket}.cos.{region}.{domain}/{key}. The
// domain may carry a port.
struct ObjectAddress {
    std::string bucket;
    std::string region;
    std::string domain;
    std::string key;

    std::string host() const { return bucket + ".cos." + region + "." + domain; }
    // The address as the service records it: host, "/", key; no scheme.
    std::string location() const { return host() + "/" + key; }
};

// The <Code> and <Message> of the store's XML error body ("" when absent).
struct StoreError {
    std::string code;
    std::string message;
};
StoreError parse_store_error(std::string_view body);

// PUTs `file` under the address, with Content-Length and Content-MD5 from
// `digest` so that the store refuses a body that arrives changed. Throws
// std::runtime_error naming the store's error code and message for any
// answer outside 2xx, or the transport failure; no credential appears in it.
void put_object(HttpClient& http, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, int timeout_s);

}  // namespace gadri::service
