#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

namespace vutra::crypto {

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(m_ctx);
}

bool Sha256::update(const void* data, size_t size) {
    return m_ctx && EVP_DigestUpdate(m_ctx, data, size) == 1;
}

std::string Sha256::hexDigest() {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!m_ctx || EVP_DigestFinal_ex(m_ctx, digest, &len) != 1) return {};
    std::string out;
    out.reserve(size_t{len} * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace vutra::crypto
