#pragma once
// Extra certificate authorities for TLS peers, added to those the system already trusts.

#include <string>

namespace vutra::crypto {

// Adds the PEM certificates of `pemPath` to the trust store of an OpenSSL SSL_CTX (passed
// opaque so that callers need not see OpenSSL). False when the file gives no certificate.
bool addTrustedCaFile(void* sslCtx, const std::string& pemPath);

}  // namespace vutra::crypto
