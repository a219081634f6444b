// Message digests and HMAC over OpenSSL's EVP interface, written as the
// object store and the service want them: lower-case hexadecimal, or Base64
// for Content-MD5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// A FileDigest computed over bytes handed in piece by piece, for a file
// whose bytes pass through the program once (as they arrive), so that it
// never has to be read back for its digest.
class Md5Stream {
  public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(Md5Stream&& other) noexcept;
    Md5Stream& operator=(Md5Stream&& other) noexcept;
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    void update(const void* data, size_t size);
    // The digest of every byte handed in; the stream is done with after it.
    FileDigest finish();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::uint64_t size_ = 0;
};

}  // namespace gadri::service
