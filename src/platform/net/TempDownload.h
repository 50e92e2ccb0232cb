#pragma once
// A download's data on its way to a local file: written to a temporary file beside the
// destination (registered for removal on every exit path), optionally hashed with SHA-256 while
// it streams, and renamed into place only when complete and matching. Nothing is buffered whole:
// the library hands data over in small pieces, which are gathered and written a large block at a
// time, since every write costs the kernel about as much as the copy.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/Result.h"
#include "platform/fs/SafeFiles.h"

namespace vutra::crypto {
class Sha256;
}

namespace vutra::net {

class TempDownload {
  public:
    TempDownload();
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;
    ~TempDownload();  // removes the temporary file when not committed

    // Creates the temporary file. `expectedSha256` empty: no check; otherwise it must be 64 hex
    // digits (anything else counts as a mismatch and fails here). Creates no folder.
    Status open(const std::string& localPath, const std::string& expectedSha256);
    // Reserves the announced size before the data arrives: the file is laid out in few large
    // pieces, and a disk that cannot hold it fails now instead of near the end. False (with
    // writeError() saying so) when there is no room; a file system that cannot reserve goes
    // without. Only the first call does anything.
    bool reserve(uint64_t size);
    // False on a write error (the transfer should stop). The data may wait in memory until the
    // block is full or the download is committed.
    bool write(const char* data, size_t size);
    // The next piece of an answer that announced `announced` bytes (negative: no announcement):
    // reserves that size before the first piece and refuses data past it, since then the claim
    // was false and the data is not the file. False when the transfer should stop.
    bool receive(const char* data, size_t size, int64_t announced);
    // How many bytes receive() has taken.
    uint64_t received() const { return m_received; }
    // Writes what waits, checks the hash, gives the file the usual mode for new files, makes it
    // durable and renames it into place. On any failure the temporary file is removed.
    Status commit();
    // Removes the temporary file.
    void discard() noexcept;
    // Why a write failed (the disk is full, ...), or empty when none did.
    std::string writeError() const;

  private:
    bool flush();

    fs::TempFile m_file;
    std::vector<char> m_pending;  // data not yet written, less than one block
    std::string m_localPath;
    std::string m_expected;
    std::unique_ptr<crypto::Sha256> m_sha;  // present only when a hash is expected
    int m_writeErrno = 0;
    bool m_reserved = false;
    uint64_t m_received = 0;
    uint64_t m_refusedSize = 0;  // the reservation the disk refused, or 0
};

}  // namespace vutra::net
