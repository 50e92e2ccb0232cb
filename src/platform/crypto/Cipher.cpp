#include "platform/crypto/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/crypto/Base64.h"

namespace vutra::crypto {

namespace {

constexpr unsigned char kVersion = 2;  // 2: bound to the field
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;
constexpr size_t kHeaderLen = 1 + kSaltLen + kNonceLen;

using Bytes = std::vector<unsigned char>;

// Wiped on destruction: the key must not linger in freed memory.
struct Key {
    std::array<unsigned char, kKeyLen> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool deriveKey(const std::string& passphrase, const unsigned char* salt, Key& key) {
    return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                             static_cast<int>(kSaltLen), kKeyDerivationRounds, EVP_sha256(),
                             static_cast<int>(kKeyLen), key.bytes.data()) == 1;
}

std::string_view trimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

namespace {

// What is authenticated beside the text: the version byte, then the field's name.
Bytes associatedData(unsigned char version, const std::string& field) {
    Bytes ad;
    ad.reserve(1 + field.size());
    ad.push_back(version);
    for (const char c : field) ad.push_back(static_cast<unsigned char>(c));
    return ad;
}

// Enciphers under an already derived key, with a fresh nonce.
std::optional<std::string> sealWith(const std::string& field, const std::string& plain,
                                    const unsigned char* salt, const Key& key) {
    if (plain.find('\0') != std::string::npos) return std::nullopt;
    Bytes out(kHeaderLen + plain.size() + kTagLen);
    out[0] = kVersion;
    std::copy(salt, salt + kSaltLen, out.data() + 1);
    unsigned char* nonce = out.data() + 1 + kSaltLen;
    if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return std::nullopt;

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    unsigned char* body = out.data() + kHeaderLen;
    // The version byte and the field are authenticated too, so that neither can be swapped.
    const Bytes ad = associatedData(kVersion, field);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            body + plain.size()) != 1)
        return std::nullopt;
    return toBase64(out.data(), out.size());
}

// The key of the last text deciphered, so that the texts of one document, which share a salt,
// cost one derivation. Kept with a digest of its pass phrase, never the pass phrase itself.
struct KeyCache {
    std::array<unsigned char, kSaltLen> salt{};
    std::array<unsigned char, 32> phraseDigest{};
    Key key;
    bool valid = false;
};

bool phraseDigest(const std::string& passphrase, std::array<unsigned char, 32>& digest) {
    unsigned int n = 0;
    return EVP_Digest(passphrase.data(), passphrase.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1;
}

bool cachedKey(const std::string& passphrase, const unsigned char* salt, Key& key) {
    static KeyCache cache;
    static std::mutex guard;
    const std::lock_guard<std::mutex> hold(guard);
    std::array<unsigned char, 32> digest{};
    if (!phraseDigest(passphrase, digest)) return false;
    if (!cache.valid || !std::equal(salt, salt + kSaltLen, cache.salt.begin()) ||
        CRYPTO_memcmp(digest.data(), cache.phraseDigest.data(), digest.size()) != 0) {
        cache.valid = false;
        if (!deriveKey(passphrase, salt, cache.key)) return false;
        std::copy(salt, salt + kSaltLen, cache.salt.begin());
        cache.phraseDigest = digest;
        cache.valid = true;
    }
    key.bytes = cache.key.bytes;
    return true;
}

}  // namespace

std::optional<std::string> encipherText(const std::string& field, const std::string& plain,
                                        const std::string& passphrase) {
    const auto sealed = encipherTexts({{field, plain}}, passphrase);
    if (!sealed) return std::nullopt;
    return sealed->front();
}

std::optional<std::vector<std::string>> encipherTexts(const std::vector<FieldText>& plains,
                                                      const std::string& passphrase) {
    if (passphrase.empty()) return std::nullopt;
    std::array<unsigned char, kSaltLen> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(kSaltLen)) != 1) return std::nullopt;
    Key key;
    if (!deriveKey(passphrase, salt.data(), key)) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& plain : plains) {
        auto sealed = sealWith(plain.field, plain.text, salt.data(), key);
        if (!sealed) return std::nullopt;
        out.push_back(std::move(*sealed));
    }
    return out;
}

namespace {

// The decoded text when it has the form of an enciphered text of this version.
std::optional<Bytes> sealedBytes(const std::string& enciphered) {
    auto raw = fromBase64(trimBlanks(enciphered));
    if (!raw || raw->size() < kHeaderLen + kTagLen || (*raw)[0] != kVersion) return std::nullopt;
    return raw;
}

}  // namespace

void prepareKey(const std::string& enciphered, const std::string& passphrase) {
    if (passphrase.empty()) return;
    const auto raw = sealedBytes(enciphered);
    Key key;
    if (raw) (void)cachedKey(passphrase, raw->data() + 1, key);
}

std::optional<std::string> decipherText(const std::string& field, const std::string& enciphered,
                                        const std::string& passphrase) {
    if (passphrase.empty()) return std::nullopt;
    auto raw = sealedBytes(enciphered);
    if (!raw) return std::nullopt;
    const unsigned char* salt = raw->data() + 1;
    const unsigned char* nonce = salt + kSaltLen;
    const unsigned char* body = raw->data() + kHeaderLen;
    const size_t bodyLen = raw->size() - kHeaderLen - kTagLen;
    Key key;
    if (!cachedKey(passphrase, salt, key)) return std::nullopt;

    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string plain(bodyLen, '\0');
    auto* plainBytes = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    int tail = 0;
    const Bytes ad = associatedData(kVersion, field);
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plainBytes, &len, body, static_cast<int>(bodyLen)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                            const_cast<unsigned char*>(body + bodyLen)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plainBytes + len, &tail) == 1;
    // A NUL would cut the value wherever it is used as text: such a value is refused whole.
    if (!ok || plain.find('\0') != std::string::npos) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace vutra::crypto
