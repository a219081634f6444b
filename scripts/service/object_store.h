// The object store's XML API, as far as the material upload needs it: a
// signed PUT of a local file, its body streamed from disk, and the multipart
// upload (initiate, upload part, complete, abort) for large files.
//
// Requests are signed with the store's HMAC-SHA1 scheme: a sign key derived
// from the secret key and the key time, a canonical text of method, path,
// parameters and headers, and the resulting q-signature in Authorization.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <vector>

#include "service/digest.h"
#include "service/http_client.h"
#include "service/retry_policy.h"
#include "service/upload_parts.h"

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

// A failed request to the store: its reply's status and the store's error
// code and message, or the transport failure. what() reads as the upload's
// failure without naming the file; message_for names it. No credential
// appears in either.
class StoreFailure : public std::runtime_error {
public:
    StoreFailure(TryOutcome outcome, std::string detail);
    const TryOutcome& outcome() const { return outcome_; }
    // "对象存储上传失败（{name}，HTTP {status}）：{detail}", or without the
    // status for a transport failure.
    std::string message_for(std::string_view name) const;

private:
    TryOutcome outcome_;
    std::string detail_;
};

// Each request below is one try: it signs its request with `credentials`
// (every header that describes the body or names the bucket is signed, and
// so are the query parameters) and throws StoreFailure for any answer
// outside 2xx or a transport failure.

// PUTs `file` under the address, with Content-Length and Content-MD5 from
// `digest` so that the store refuses a body that arrives changed.
void put_object(HttpClient& http, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, int timeout_s);

// Starts a multipart upload of the object: POST ?uploads. Returns the
// upload id.
std::string initiate_multipart(HttpClient& http, const ObjectAddress& address,
                               const TemporaryCredentials& credentials,
                               const std::string& content_type, int timeout_s);

// One part: PUT ?partNumber={number}&uploadId={id} of `range` of `file`,
// with Content-MD5 from `md5` (16 raw bytes). Returns the part's ETag as the
// store sent it.
std::string upload_part(HttpClient& http, const ObjectAddress& address,
                        const TemporaryCredentials& credentials, const std::string& upload_id,
                        std::uint64_t number, const std::filesystem::path& file, PartRange range,
                        const std::string& md5, int timeout_s);

// The body that completes an upload of parts 1.. with these ETags.
std::string complete_multipart_body(const std::vector<std::string>& etags);

// Joins the parts into the object: POST ?uploadId={id} with the part list.
// A 200 whose body is an <Error> counts as the failure it describes.
void complete_multipart(HttpClient& http, const ObjectAddress& address,
                        const TemporaryCredentials& credentials, const std::string& upload_id,
                        const std::vector<std::string>& etags, int timeout_s);

// Drops the upload and its stored parts: DELETE ?uploadId={id}. An upload the
// store no longer knows (404 NoSuchUpload) counts as dropped.
void abort_multipart(HttpClient& http, const ObjectAddress& address,
                     const TemporaryCredentials& credentials, const std::string& upload_id,
                     int timeout_s);

}  // namespace gadri::service
