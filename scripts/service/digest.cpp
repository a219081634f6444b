#include "service/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/platform.h"

namespace gadri::service {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string one_shot(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("无法计算摘要");
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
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
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                   sizeof out, &len))
        throw std::runtime_error("无法计算 HMAC-SHA1");
    return hex_lower(std::string_view(reinterpret_cast<char*>(out), len));
}

struct Md5Stream::Ctx {
    MdCtx md{EVP_MD_CTX_new()};
};

Md5Stream::Md5Stream() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("无法计算摘要");
}

Md5Stream::~Md5Stream() = default;
Md5Stream::Md5Stream(Md5Stream&&) noexcept = default;
Md5Stream& Md5Stream::operator=(Md5Stream&&) noexcept = default;

void Md5Stream::update(const void* data, size_t size) {
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) throw std::runtime_error("无法计算摘要");
    size_ += size;
}

FileDigest Md5Stream::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), out, &len) != 1)
        throw std::runtime_error("无法计算摘要");
    return {size_, std::string(reinterpret_cast<char*>(out), len)};
}

FileDigest digest_file(const std::filesystem::path& path) {
    Md5Stream md5;
    platform::read_file_in_pieces(
        path, [&](std::string_view piece) { md5.update(piece.data(), piece.size()); });
    return md5.finish();
}

}  // namespace gadri::service
