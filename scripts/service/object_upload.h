// Puts one local file into the object store, the way that survives a dropped
// connection and fills a long link: a file below kMultipartThreshold goes up
// in one PUT; a larger one as a multipart upload, its parts kPartsInFlight at
// a time, each on a connection of its own. A PUT or part that fails in a way
// worth another try (retry_policy.h) is sent again after a growing wait, up to
// kMaxTries in all. An upload of parts that fails for good is aborted, so that
// no parts stay behind in the store.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "service/digest.h"
#include "service/http_client.h"
#include "service/object_store.h"
#include "service/upload_parts.h"

namespace gadri::service {

// The clients that an upload's requests to the store go out on, one per part
// in flight. They live as long as the session that holds them, so that each
// keeps its TLS connection to the bucket's host from one file to the next:
// a session opens at most kPartsInFlight connections to a host.
class UploadLanes {
  public:
    explicit UploadLanes(std::string ca_bundle) : ca_bundle_(std::move(ca_bundle)) {}
    // Lane `i` (below kPartsInFlight), made on first use.
    HttpClient& lane(unsigned i);

  private:
    std::string ca_bundle_;
    std::array<std::unique_ptr<HttpClient>, kPartsInFlight> lanes_;
};

// Stores `file` under `address`. `digest` carries the file's size and MD5,
// and its part digests when the file goes up in parts. `progress`, when set,
// hears the bytes that are stored or on their way, from any thread but one
// call at a time, and never a smaller count than before. Fails with a
// std::runtime_error that names the file as `name`; no credential appears in
// it.
void store_file(UploadLanes& lanes, const ObjectAddress& address,
                const TemporaryCredentials& credentials, const std::filesystem::path& file,
                const FileDigest& digest, const std::string& content_type, std::string_view name,
                const HttpClient::UploadProgress& progress);

}  // namespace gadri::service
