// Material upload: one local file into the service's object store with
// temporary credentials, then registered with the service, which answers
// with the file's integer id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "service/digest.h"
#include "service/session.h"

namespace gadri::service {

struct MaterialRole {
    int kind;
    std::string file_type;  // "contract" or "other"
    int save_type;
};

// The role table: "audio", "cover", "lyrics", "contract". Throws
// std::out_of_range for any other name.
const MaterialRole& material_role(std::string_view role);

// Uploads `source` (its own name is the name registered) and returns the
// service's file id. The file's size and MD5 are taken in one streaming pass
// before the PUT. Every failure is a plain std::runtime_error.
std::int64_t upload_and_register(ServiceSession& session, const std::filesystem::path& source,
                                 int kind, const std::string& file_type, int save_type);

// The same for a file whose size and MD5s (the whole file's and, from the
// multipart threshold on, each part's) the caller already has, worked out
// while its bytes arrived: the file is then read only by the upload. A file on
// disk whose size differs from `digest` fails the call before anything is
// sent.
std::int64_t upload_and_register(ServiceSession& session, const std::filesystem::path& source,
                                 const FileDigest& digest, int kind, const std::string& file_type,
                                 int save_type);

// The pieces of an upload, for callers and tests that need one of them.

// "albums/material/{date}/x" for a date written "%Y-%m-%d".
std::string upload_dir(const std::string& date);

// The object key of a file name: the upload directory, "/", the MD5 of the
// name's UTF-8 bytes with every "." removed, ".", and the name's extension
// with its letter case (empty for README, "a." and ".wav").
std::string object_key(const std::string& dir, std::string_view name);

// What the service records about one stored object.
struct Registration {
    int type = 0;  // save_type
    std::string name;
    int kind = 0;
    std::string dir;
    std::string url;  // the object key
    std::string location;
    std::string mime;
    std::uint64_t size = 0;
    std::string md5;  // 32 lower-case hexadecimal digits
};

// The registration body: the record's keys in order, as pure ASCII JSON text
// with every other character escaped as \uXXXX.
std::string registration_body(const Registration& record);

// `file_id` of a registration reply's `data`: a JSON number with an integral
// value, or text that holds a decimal integer. Throws otherwise.
std::int64_t registered_file_id(const Json& reply);

}  // namespace gadri::service
