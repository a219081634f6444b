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

FileDigest digest_file(const std::filesystem::path& path) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("无法计算摘要");
    FileDigest d;
    d.size = platform::read_file_in_pieces(path, [&](std::string_view piece) {
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    d.md5.assign(reinterpret_cast<char*>(out), len);
    return d;
}

}  // namespace gadri::service
