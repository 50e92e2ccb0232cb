#include "platform/crypto/TrustStore.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <memory>

#include "platform/fs/Files.h"

namespace vutra::crypto {

bool addTrustedCaFile(void* sslCtx, const std::string& pemPath) {
    if (!sslCtx || pemPath.empty()) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!store) return false;
    // Read as the settings reader checked it: a regular file, opened without waiting, so that a
    // FIFO put there since cannot hold the transfer.
    const Result<std::string> pem = fs::readRegularFile(pemPath);
    if (!pem || pem->size() > static_cast<size_t>(INT_MAX)) return false;
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
    if (!bio) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!infos) return false;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return added > 0;
}

}  // namespace vutra::crypto
