// A small HTTP client over one libcurl easy handle: connections are kept and
// reused between calls, TLS is verified, and redirects are followed within
// the request's own https origin. Each call is bounded twice: its time-out
// bounds the connection set-up and each wait for data, and a whole-call limit
// (CallLimits) bounds the call from start to end, so that a peer that sends a
// byte now and then cannot hold it for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
    std::string etag;          // the final reply's ETag, as sent ("" when none)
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
    // What went wrong, as far as a caller deciding on a retry needs to know.
    enum class Kind {
        connection,  // no connection, or it broke: refused, reset, closed without a reply
        stalled,     // a wait for the peer ran past the call's time-out
        call_limit,  // the whole call ran past its limit (CallLimits)
        other,       // anything else: TLS verification, a reply too large, ...
    };
    explicit TransportError(const std::string& message, Kind kind = Kind::other)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The most of one reply's body that is kept. Replies are JSON documents and
// pages of a few KiB to a few MiB; a body past this is cut off and the call
// fails with a TransportError, so a peer cannot grow the process at will.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{16} << 20;

// How long one call may take from its start to its end, redirects included,
// besides the time-out of each wait.
struct CallLimits {
    // A call to the service (GET and POST). Its replies are a few KiB to a
    // few MiB; the longest wait allowed for one is 60 seconds.
    std::chrono::milliseconds service_call{std::chrono::seconds(120)};
    // An object upload (PUT of a file): a base, plus the file's size at a
    // slow floor rate, so that a large file on a slow line still goes.
    std::chrono::milliseconds upload_base{std::chrono::seconds(120)};
    std::uint64_t upload_floor_bytes_per_second = 32 * 1024;

    // upload_base plus `size` bytes at the floor rate, rounded up to a
    // millisecond.
    std::chrono::milliseconds upload_call(std::uint64_t size) const;
};

// The documented limits.
inline constexpr CallLimits kCallLimits{};

// The limits that the calls of this process keep: kCallLimits, unless
// set_call_limits replaced them.
const CallLimits& call_limits();
// Replaces the limits for the rest of the process. Only test drivers call it,
// at start, before any client exists, to make the limits small enough to
// reach in a test.
void set_call_limits(const CallLimits& limits);

// "{n} 秒", or "{n} 毫秒" for a limit that is not a whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);

// Query parameters as UTF-8 form data, in the order given:
// dir=albums%2Fmaterial%2F2026-01-01%2Fx&type=material
std::string form_encode(const QueryParams& params);

class HttpClient {
public:
    // `ca_bundle`: a PEM file trusted instead of the system store ("" = system).
    explicit HttpClient(std::string ca_bundle = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // `timeout_s` bounds each wait; the whole call, redirects included, ends
    // within call_limits().service_call. A call cut off by either fails with
    // a TransportError.
    HttpReply get(const std::string& url, const Headers& headers, int timeout_s);
    HttpReply post(const std::string& url, const Headers& headers, const std::string& body,
                   int timeout_s);
    // PUT of a file's bytes, streamed from disk, within
    // call_limits().upload_call(size). Redirects are not followed: the body
    // would have to go again, and the 3xx reply is returned. The upload
    // progress function, when set, hears the bytes sent so far.
    HttpReply put_file(const std::string& url, const Headers& headers,
                       const std::filesystem::path& file, std::uint64_t size, int timeout_s);
    // The same for `length` bytes of the file from `offset` on.
    HttpReply put_file_range(const std::string& url, const Headers& headers,
                             const std::filesystem::path& file, std::uint64_t offset,
                             std::uint64_t length, int timeout_s);
    // DELETE, within call_limits().service_call; redirects are not followed.
    HttpReply del(const std::string& url, const Headers& headers, int timeout_s);
    // POST of a body, within call_limits().service_call; redirects are not
    // followed and the 3xx reply is returned.
    HttpReply post_here(const std::string& url, const Headers& headers, const std::string& body,
                        int timeout_s);

    // While `*flag` is true, a PUT of a file in progress stops at its next
    // progress report (about once a second at least) and fails with a
    // TransportError. Null: never. Stays set until replaced.
    void set_stop_flag(const std::atomic<bool>* flag);

    // Told the bytes of a PUT body sent so far, as libcurl reports them
    // (often: the function should be cheap, and thin out what it passes on).
    // Empty: nothing is told. Stays set until replaced.
    using UploadProgress = std::function<void(std::uint64_t sent)>;
    void set_upload_progress(UploadProgress progress);
    const UploadProgress& upload_progress() const;

    // The PEM file trusted instead of the system store ("" = system).
    const std::string& ca_bundle() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An upload progress function set on a client for as long as this lives.
class ScopedUploadProgress {
public:
    ScopedUploadProgress(HttpClient& http, HttpClient::UploadProgress progress) : http_(http) {
        http_.set_upload_progress(std::move(progress));
    }
    ~ScopedUploadProgress() { http_.set_upload_progress({}); }
    ScopedUploadProgress(const ScopedUploadProgress&) = delete;
    ScopedUploadProgress& operator=(const ScopedUploadProgress&) = delete;

private:
    HttpClient& http_;
};

// Throws HttpStatusError for a status from 400 to 599.
void raise_for_status(const HttpReply& reply);

}  // namespace gadri::service
