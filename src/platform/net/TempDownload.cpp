#include "platform/net/TempDownload.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/net/NetText.h"
#include "platform/net/TransferLoop.h"

namespace vutra::net {

namespace {

// The block written at a time. Matches the receive buffer, so the memory a download holds is a
// few blocks whatever the size of the file.
constexpr size_t kWriteBlock = static_cast<size_t>(kReceiveBufferBytes);

EVP_MD_CTX* ctx(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

bool writeAll(int fd, const char* data, size_t size, int& err) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

TempDownload::~TempDownload() {
    discard();
}

bool TempDownload::open(const std::string& localPath, const std::string& expectedSha256, std::string& error) {
    discard();
    if (localPath.empty() || localPath.back() == '/' || localPath.find('\0') != std::string::npos) {
        error = "the local path \"" + printableText(localPath) + "\" does not name a file";
        return false;
    }
    if (!expectedSha256.empty() && !isSha256Hex(expectedSha256)) {
        error = "the expected SHA-256 \"" + printableText(expectedSha256, 80) +
                "\" is not 64 hexadecimal digits, so no data can match it";
        return false;
    }
    if (!m_file.create(localPath, error)) {
        error = printableText(error, 1000);
        return false;
    }
    m_localPath = localPath;
    m_expected = expectedSha256;
    m_writeErrno = 0;
    m_reserved = false;
    m_refusedSize = 0;
    if (!m_expected.empty()) {
        m_sha = EVP_MD_CTX_new();
        if (!m_sha || EVP_DigestInit_ex(ctx(m_sha), EVP_sha256(), nullptr) != 1) {
            discard();
            error = "cannot start the SHA-256 computation";
            return false;
        }
    }
    return true;
}

bool TempDownload::reserve(uint64_t size) {
    if (m_file.fd() < 0 || m_writeErrno != 0) return false;
    if (m_reserved || size == 0) return true;
    m_reserved = true;
    m_writeErrno = fs::reserveFileSpace(m_file.fd(), size);
    if (m_writeErrno == 0) return true;
    m_refusedSize = size;
    return false;
}

bool TempDownload::receive(const char* data, size_t size, int64_t announced) {
    if (m_received == 0 && announced > 0 && !reserve(static_cast<uint64_t>(announced))) return false;
    m_received += size;
    if (announced >= 0 && m_received > static_cast<uint64_t>(announced)) return false;
    return write(data, size);
}

bool TempDownload::write(const char* data, size_t size) {
    if (m_file.fd() < 0 || m_writeErrno != 0) return false;
    if (m_sha && EVP_DigestUpdate(ctx(m_sha), data, size) != 1) {
        m_writeErrno = EIO;
        return false;
    }
    while (size > 0) {
        if (m_pending.empty() && size >= kWriteBlock) return writeAll(m_file.fd(), data, size, m_writeErrno);
        if (m_pending.capacity() < kWriteBlock) m_pending.reserve(kWriteBlock);
        const size_t take = std::min(size, kWriteBlock - m_pending.size());
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        size -= take;
        if (m_pending.size() == kWriteBlock && !flush()) return false;
    }
    return true;
}

bool TempDownload::flush() {
    if (m_pending.empty()) return m_writeErrno == 0;
    const bool ok = m_writeErrno == 0 && writeAll(m_file.fd(), m_pending.data(), m_pending.size(), m_writeErrno);
    m_pending.clear();
    return ok;
}

bool TempDownload::commit(std::string& error) {
    if (m_file.fd() < 0) {
        error = "no file is open";
        return false;
    }
    if (!flush()) {
        error = writeError();
        discard();
        return false;
    }
    if (m_sha) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx(m_sha), digest, &len);
        const std::string actual = toHex(digest, len);
        if (strcasecmp(actual.c_str(), m_expected.c_str()) != 0) {
            error = "the SHA-256 of the data (" + actual + ") does not match the expected value (" +
                    m_expected + "); the file was not kept";
            discard();
            return false;
        }
    }
    ::fchmod(m_file.fd(), newFileMode());
    if (!m_file.place(error)) {
        error = printableText(error, 1000);
        discard();
        return false;
    }
    discard();
    return true;
}

std::string TempDownload::writeError() const {
    if (m_writeErrno == 0) return {};
    std::string text = "cannot write \"" + printableText(m_localPath) + "\": " + fs::writeErrorText(m_writeErrno);
    if (m_refusedSize) text += " (reserving the " + std::to_string(m_refusedSize) + " bytes announced)";
    return text;
}

void TempDownload::discard() noexcept {
    m_file.discard();
    m_pending.clear();
    if (m_sha) {
        EVP_MD_CTX_free(ctx(m_sha));
        m_sha = nullptr;
    }
}

bool writePrivateFile(const std::string& path, const std::string& content) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    fs::TempFile file;
    std::string error;
    if (!file.create(path, error)) return false;
    int err = 0;
    return writeAll(file.fd(), content.data(), content.size(), err) && file.place(error);
}

}  // namespace vutra::net
