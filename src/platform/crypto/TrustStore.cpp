#include "platform/crypto/TrustStore.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace vutra::crypto {

bool addTrustedCaFile(void* sslCtx, const std::string& pemPath) {
    if (!sslCtx || pemPath.empty()) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    return store && X509_STORE_load_file(store, pemPath.c_str()) == 1;
}

}  // namespace vutra::crypto
