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
#include <vector>

namespace gadri::service {

std::string hex_lower(std::string_view bytes);
std::string base64(std::string_view bytes);

std::string md5_raw(std::string_view data);  // the 16 raw bytes
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
// HMAC-SHA1 of `message` under `key`, as lower-case hexadecimal.
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// A file's size and MD5, and the MD5 of each of its upload parts
// (upload_parts.h), read from disk in pieces: memory stays flat however
// large the file is.
struct FileDigest {
    std::uint64_t size = 0;
    std::string md5;  // the 16 raw bytes
    // The 16 raw bytes of each part's MD5, in order, or empty when they were
    // not taken. A file of one part has one, equal to `md5`.
    std::vector<std::string> part_md5;

    std::string md5_hex() const { return hex_lower(md5); }
    std::string md5_base64() const { return base64(md5); }
    // Whether part_md5 holds exactly the parts of a file of this size.
    bool has_parts() const;
};
// The whole file's MD5 and its parts', in one read.
FileDigest digest_file(const std::filesystem::path& path);

// What an Md5Stream works out: the whole run's MD5, its parts', or both.
// Two streams over the same bytes, one for each, can run on two threads; the
// two halves are then joined with join_digests.
enum class Md5Scope { whole, parts, both };

// `whole` holds size and md5, `parts` the part digests.
FileDigest join_digests(FileDigest whole, FileDigest parts);

// A FileDigest computed over bytes handed in piece by piece, for a file
// whose bytes pass through the program once (as they arrive), so that it
// never has to be read back for its digest.
class Md5Stream {
  public:
    explicit Md5Stream(Md5Scope scope = Md5Scope::both);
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
    std::uint64_t in_part_ = 0;  // bytes of the current part so far
    std::vector<std::string> part_md5_;
};

}  // namespace gadri::service
