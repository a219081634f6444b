/*
 * Hash helpers built on OpenSSL's EVP interface: one-shot MD5, SHA-1 and HMAC-SHA1 with raw or
 * lowercase hex output, base64, and a streaming MD5. Md5Stream can hash the whole input, each
 * upload part, or both in one pass. It keeps a running whole context and a part context that is
 * finished and restarted each time kPartBytes bytes have gone in. finish closes the last part and
 * returns a FileDigest, and digest_file feeds a file through such a stream.
 */
#include "service/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/platform.h"
#include "service/messages.h"
#include "service/upload_parts.h"

namespace gadri::service {
namespace {

// The deleter lets unique_ptr free each context on every path, including when a digest step
// throws.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string one_shot(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error(messages::kDigestFailed);
    // The length comes from OpenSSL: 16 bytes for MD5 and 20 for SHA-1.
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: byte 0x3c gives "3c".
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    // Four output characters per three input bytes, rounded up: 5 bytes give 8 characters, padding
    // included.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // Trims to the count EVP_EncodeBlock reports.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string md5_raw(std::string_view data) {
    return one_shot(EVP_md5(), data);
}

std::string md5_hex(std::string_view data) {
    return hex_lower(one_shot(EVP_md5(), data));
}

std::string sha1_hex(std::string_view data) {
    return hex_lower(one_shot(EVP_sha1(), data));
}

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // EVP_Q_mac computes the whole HMAC in one call; `len` receives the tag length, 20 bytes for
    // SHA-1.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                   sizeof out, &len))
        throw std::runtime_error(messages::kHmacFailed);
    return hex_lower(std::string_view(reinterpret_cast<char*>(out), len));
}

// `md` is set only when `whole` is true; `part` is null when only the whole digest is taken.
struct Md5Stream::Ctx {
    bool whole;
    MdCtx md;    // the whole run (when `whole`)
    MdCtx part;  // the current part (when parts are taken)
};

namespace {

// Starts `ctx` on a new MD5, fresh or after a finished one.
void start_md5(EVP_MD_CTX* ctx) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1)
        throw std::runtime_error(messages::kDigestFailed);
}

MdCtx new_md5() {
    MdCtx ctx{EVP_MD_CTX_new()};
    start_md5(ctx.get());
    return ctx;
}

std::string final_md5(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error(messages::kDigestFailed);
    return std::string(reinterpret_cast<char*>(out), len);
}

void md5_update(EVP_MD_CTX* ctx, const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error(messages::kDigestFailed);
}

}  // namespace

bool FileDigest::has_parts() const {
    // Part digests are complete when there are exactly as many as part_count gives for the size.
    return part_md5.size() == part_count(size);
}

FileDigest join_digests(FileDigest whole, FileDigest parts) {
    // Keeps the whole-file MD5 and takes the part list from a digest of a file of the same size.
    if (parts.size != whole.size) throw std::runtime_error(messages::kPartDigestsOfOtherSize);
    whole.part_md5 = std::move(parts.part_md5);
    return whole;
}

Md5Stream::Md5Stream(Md5Scope scope) : ctx_(std::make_unique<Ctx>()) {
    // The parts scope takes only part digests, the whole scope only the whole one, and any other
    // scope takes both.
    ctx_->whole = scope != Md5Scope::parts;
    if (ctx_->whole) ctx_->md = new_md5();
    if (scope != Md5Scope::whole) ctx_->part = new_md5();
}

// Defined here, where Ctx is complete, because unique_ptr needs the full type to destroy it.
Md5Stream::~Md5Stream() = default;
Md5Stream::Md5Stream(Md5Stream&&) noexcept = default;
Md5Stream& Md5Stream::operator=(Md5Stream&&) noexcept = default;

void Md5Stream::update(const void* data, size_t size) {
    // Empty pieces change nothing and are skipped early.
    if (size == 0) return;
    if (ctx_->whole) md5_update(ctx_->md.get(), data, size);
    size_ += size;
    if (!ctx_->part) return;
    // The same bytes, cut at the part boundaries.
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Each step takes at most the room left in the current part: with 10 bytes of room and 25
        // bytes given, 10 close the part and 15 start the next.
        const size_t take = static_cast<size_t>(std::min<std::uint64_t>(size, kPartBytes - in_part_));
        md5_update(ctx_->part.get(), p, take);
        p += take;
        size -= take;
        in_part_ += take;
        // A part closes exactly at the boundary; its context is restarted so the next byte begins
        // a new part.
        if (in_part_ == kPartBytes) {
            part_md5_.push_back(final_md5(ctx_->part.get()));
            start_md5(ctx_->part.get());
            in_part_ = 0;
        }
    }
}

FileDigest Md5Stream::finish() {
    FileDigest out;
    out.size = size_;
    if (ctx_->whole) out.md5 = final_md5(ctx_->md.get());
    if (ctx_->part) {
        // The last, shorter part; an empty file is one empty part.
        if (in_part_ > 0 || part_md5_.empty()) part_md5_.push_back(final_md5(ctx_->part.get()));
        out.part_md5 = std::move(part_md5_);
    }
    return out;
}

FileDigest digest_file(const std::filesystem::path& path) {
    Md5Stream md5;
    // Each piece is hashed in file order as it is read.
    platform::read_file_in_pieces(
        path, [&](std::string_view piece) { md5.update(piece.data(), piece.size()); });
    return md5.finish();
}

}  // namespace gadri::service
