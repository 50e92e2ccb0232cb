#pragma once
// SHA-256 computed piece by piece, for data that streams past.

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace vutra::crypto {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the library could not start the computation; nothing else works then.
    bool valid() const noexcept { return m_ctx != nullptr; }
    bool update(const void* data, size_t size);
    // The digest in lower-case hexadecimal; ends the computation. Empty when it failed.
    std::string hexDigest();

  private:
    evp_md_ctx_st* m_ctx = nullptr;
};

}  // namespace vutra::crypto
