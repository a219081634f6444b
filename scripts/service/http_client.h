// A small HTTP client over one libcurl easy handle: connections are kept and
// reused between calls, TLS is verified, redirects are followed, and a
// time-out bounds the connection set-up and each wait for data rather than
// the whole exchange.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gadri::service {

struct Header {
    std::string name;
    std::string value;  // UTF-8 text; sent as ISO-8859-1
};
using Headers = std::vector<Header>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    long status = 0;
    std::string body;
    std::string content_type;  // the final reply's Content-Type, as sent
    std::string url;           // the final URL, after redirects
};

// A reply status from 400 to 599 where the caller asked for it to be raised.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(long status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

// The request never reached the server, or the exchange broke off.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Query parameters as UTF-8 form data, in the order given:
// dir=albums%2Fmaterial%2F2026-01-01%2Fx&type=material
std::string form_encode(const QueryParams& params);

// The standard reason phrase of an HTTP status ("" when it has none).
const char* reason_phrase(int status);

class HttpClient {
public:
    // `ca_bundle`: a PEM file trusted instead of the system store ("" = system).
    explicit HttpClient(std::string ca_bundle = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply get(const std::string& url, const Headers& headers, int timeout_s);
    HttpReply post(const std::string& url, const Headers& headers, const std::string& body,
                   int timeout_s);
    // PUT of a file's bytes, streamed from disk. Redirects are not followed.
    HttpReply put_file(const std::string& url, const Headers& headers,
                       const std::filesystem::path& file, std::uint64_t size, int timeout_s);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Throws HttpStatusError for a status from 400 to 599.
void raise_for_status(const HttpReply& reply);

}  // namespace gadri::service
