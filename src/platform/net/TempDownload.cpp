#include "platform/net/TempDownload.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

#include "platform/crypto/Sha256.h"
#include "platform/fs/UniqueFd.h"
#include "platform/net/NetText.h"
#include "platform/net/TransferLoop.h"

namespace vutra::net {

namespace {

// The block written at a time. Matches the receive buffer, so the memory a download holds is a
// few blocks whatever the size of the file.
constexpr size_t kWriteBlock = static_cast<size_t>(kReceiveBufferBytes);

}  // namespace

TempDownload::TempDownload() = default;

TempDownload::~TempDownload() {
    discard();
}

Status TempDownload::open(const std::string& localPath, const std::string& expectedSha256) {
    discard();
    if (localPath.empty() || localPath.back() == '/' || localPath.find('\0') != std::string::npos) {
        return Failure{"the local path \"" + printableText(localPath) + "\" does not name a file"};
    }
    if (!expectedSha256.empty() && !isSha256Hex(expectedSha256)) {
        return Failure{"the expected SHA-256 \"" + printableText(expectedSha256, 80) +
                       "\" is not 64 hexadecimal digits, so no data can match it"};
    }
    if (Status created = m_file.create(localPath); !created) {
        return Failure{printableText(created.error(), 1000), created.failure().number};
    }
    m_localPath = localPath;
    m_expected = expectedSha256;
    m_writeErrno = 0;
    m_reserved = false;
    m_refusedSize = 0;
    if (!m_expected.empty()) {
        m_sha = std::make_unique<crypto::Sha256>();
        if (!m_sha->valid()) {
            discard();
            return Failure{"cannot start the SHA-256 computation"};
        }
    }
    return {};
}

bool TempDownload::reserve(uint64_t size) {
    if (m_file.fd() < 0 || m_writeErrno != 0) return false;
    if (m_reserved || size == 0) return true;
    m_reserved = true;
    const Status reserved = fs::reserveFileSpace(m_file.fd(), size);
    if (reserved) return true;
    m_writeErrno = reserved.failure().number;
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
    if (m_sha && !m_sha->update(data, size)) {
        m_writeErrno = EIO;
        return false;
    }
    while (size > 0) {
        if (m_pending.empty() && size >= kWriteBlock) {
            m_writeErrno = fs::writeAll(m_file.fd(), data, size);
            return m_writeErrno == 0;
        }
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
    if (m_writeErrno == 0) m_writeErrno = fs::writeAll(m_file.fd(), m_pending.data(), m_pending.size());
    m_pending.clear();
    return m_writeErrno == 0;
}

Status TempDownload::commit() {
    if (m_file.fd() < 0) return Failure{"no file is open"};
    if (!flush()) {
        Failure failure{writeError(), m_writeErrno};
        discard();
        return failure;
    }
    if (m_sha) {
        const std::string actual = m_sha->hexDigest();
        if (strcasecmp(actual.c_str(), m_expected.c_str()) != 0) {
            discard();
            return Failure{"the SHA-256 of the data (" + actual + ") does not match the expected value (" +
                           m_expected + "); the file was not kept"};
        }
    }
    // Not synced: waiting for the disk to write each download back would bound the transfer by the
    // disk's speed (about twice the time for 1 GiB here, three times for a thousand small files).
    Status placed = m_file.commit(fs::FileMode::Ordinary, fs::Durability::Unsynced);
    discard();
    if (!placed) return Failure{printableText(placed.error(), 1000), placed.failure().number};
    return {};
}

std::string TempDownload::writeError() const {
    if (m_writeErrno == 0) return {};
    std::string text =
        "cannot write \"" + printableText(m_localPath) + "\": " + fs::writeErrorText(m_writeErrno);
    if (m_refusedSize) text += " (reserving the " + std::to_string(m_refusedSize) + " bytes announced)";
    return text;
}

void TempDownload::discard() noexcept {
    m_file.discard();
    m_pending.clear();
    m_sha.reset();
}

}  // namespace vutra::net
