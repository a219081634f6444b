// Message digests and HMAC over OpenSSL's EVP interface, written as the
// object store and the service want them: lower-case hexadecimal, or Base64
// for Content-MD5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace gadri::service {

std::string hex_lower(std::string_view bytes);
std::string base64(std::string_view bytes);

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
// HMAC-SHA1 of `message` under `key`, as lower-case hexadecimal.
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// A file's size and MD5, read from disk in pieces: memory stays flat however
// large the file is.
struct FileDigest {
    std::uint64_t size = 0;
    std::string md5;  // the 16 raw bytes

    std::string md5_hex() const { return hex_lower(md5); }
    std::string md5_base64() const { return base64(md5); }
};
FileDigest digest_file(const std::filesystem::path& path);

}  // namespace gadri::service
