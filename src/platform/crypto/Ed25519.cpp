#include "platform/crypto/Ed25519.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/crypto/Base64.h"
#include "platform/fs/AsciiCase.h"

namespace vutra::crypto {

namespace {

constexpr std::string_view kPrefix = "ed25519:";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A failure of ours leaves nothing in the library's error queue for a later, unrelated caller
// (a TLS connection) to find.
Failure failed(std::string text) {
    ERR_clear_error();
    return Failure{std::move(text)};
}

// The bytes of `text` when it is base64 in the one form toBase64 writes: a text with stray bits
// after the last byte decodes too, but is not what the key or signature was written as.
std::optional<std::vector<unsigned char>> exactBase64(std::string_view text) {
    auto bytes = fromBase64(text);
    if (!bytes || toBase64(bytes->data(), bytes->size()) != text) return std::nullopt;
    return bytes;
}

}  // namespace

Result<Ed25519Key> parsePublicKey(std::string_view text) {
    if (!startsWithIgnoringAsciiCase(text, kPrefix)) return Failure{"does not begin with \"ed25519:\""};
    const auto bytes = exactBase64(text.substr(kPrefix.size()));
    if (!bytes) return Failure{"is not base64 after \"ed25519:\""};
    if (bytes->size() != Ed25519Key{}.size())
        return Failure{"is " + std::to_string(bytes->size()) + " bytes, not 32"};
    Ed25519Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Result<std::vector<Ed25519Key>> parsePublicKeys(const std::vector<std::string>& texts) {
    std::vector<Ed25519Key> keys;
    for (const auto& text : texts) {
        auto key = parsePublicKey(text);
        if (!key) return Failure{"\"" + text + "\" " + key.error()};
        keys.push_back(*key);
    }
    return keys;
}

std::string publicKeyText(const Ed25519Key& key) {
    return std::string(kPrefix) + toBase64(key.data(), key.size());
}

std::string keyFingerprint(const Ed25519Key& key) {
    constexpr size_t kShown = 8;
    return publicKeyText(key).substr(0, kPrefix.size() + kShown) + "\u2026";
}

Result<Ed25519Signature> parseSignature(std::string_view text) {
    if (text.substr(0, kPrefix.size()) != kPrefix) return Failure{"does not begin with \"ed25519:\""};
    text.remove_prefix(kPrefix.size());
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto bytes = exactBase64(text);
    if (text.size() != 88 || !bytes || bytes->size() != Ed25519Signature{}.size())
        return Failure{"is not \"ed25519:\" and the 88 base64 characters of a 64-byte signature"};
    Ed25519Signature sig{};
    std::copy(bytes->begin(), bytes->end(), sig.begin());
    return sig;
}

std::string signatureText(const Ed25519Signature& sig) {
    return std::string(kPrefix) + toBase64(sig.data(), sig.size()) + "\n";
}

bool verifyEd25519(const Ed25519Key& key, std::string_view message, const Ed25519Signature& sig) {
    const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

namespace {

// Hands the library the pass phrase when the PEM text is enciphered; never asks on a terminal.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
    const auto* phrase = static_cast<const std::string_view*>(u);
    if (phrase->empty() || phrase->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

Result<Pkey> readPrivateKey(const std::string& pem, std::string_view passphrase) {
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return failed("the key file could not be read (out of memory)");
    Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &passphrase));
    if (!pkey) return failed("the key file is not a PEM private key, or its pass phrase is wrong");
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
        return failed("the key file holds a key that is not an Ed25519 key");
    return pkey;
}

}  // namespace

Result<std::string> newPrivateKeyPem(std::string_view passphrase) {
    const PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
        return failed("a new Ed25519 key could not be made (the library failed)");
    const Pkey pkey(made);
    const Bio bio(BIO_new(BIO_s_secmem()));
    const bool enciphered = !passphrase.empty();
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), enciphered ? EVP_aes_256_cbc() : nullptr,
                                              enciphered ? const_cast<char*>(passphrase.data()) : nullptr,
                                              static_cast<int>(passphrase.size()), nullptr, nullptr) != 1)
        return failed("the new Ed25519 key could not be written (the library failed)");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || !data) return failed("the new Ed25519 key could not be written (the library failed)");
    return std::string(data, static_cast<size_t>(size));
}

Result<Ed25519Key> publicKeyOfPem(const std::string& pem, std::string_view passphrase) {
    auto pkey = readPrivateKey(pem, passphrase);
    if (!pkey) return pkey.failure();
    Ed25519Key key{};
    size_t size = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey->get(), key.data(), &size) != 1 || size != key.size())
        return failed("the public key could not be taken from the key file (the library failed)");
    return key;
}

Result<Ed25519Signature> signEd25519(const std::string& pem, std::string_view message,
                                     std::string_view passphrase) {
    auto pkey = readPrivateKey(pem, passphrase);
    if (!pkey) return pkey.failure();
    const MdCtx ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    size_t size = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != sig.size())
        return failed("the signature could not be made (the library failed)");
    return sig;
}

bool isPrivateKeyDer(std::string_view der) {
    if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = p + der.size();
    const Pkey pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return pkey && p == end;
}

}  // namespace vutra::crypto
