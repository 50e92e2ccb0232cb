#pragma once
// A download's data on its way to a local file. It goes to a hidden part `.<name>.part` beside the
// destination, locked while this process writes it, with a record `.<name>.part.json` of what it
// holds: a transfer that ends unfinished (retries spent, Cancel, a signal, a crash) leaves data
// that the next call for the same destination and source continues, and only what the record's
// saved count vouches for is trusted. Optionally hashed with SHA-256 while it streams (over the
// whole file, the resumed part included), and renamed into place only when complete and matching.
// Nothing is buffered whole: the library hands data over in small pieces, which are gathered and
// written a large block at a time, since every write costs the kernel about as much as the copy.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/Result.h"
#include "platform/fs/SafeFiles.h"
#include "platform/net/PartRecord.h"
#include "platform/net/Sink.h"
#include "platform/net/TransferOptions.h"

namespace vutra::crypto {
class Sha256;
}

namespace vutra::net {

// True when `path` is a regular file (a symlink is not followed) whose SHA-256 is `expectedSha256`
// (64 hex digits, either case): the download is complete without a transfer.
bool holdsDigest(const std::string& path, const std::string& expectedSha256);

// True when a part of `localPath` stays beside it for a later download: the running user's, with
// a record that vouches for some of its bytes.
bool keepsPart(const std::string& localPath);

// Removes the parts in the folder open on `dirFd` (and their records) that were last written more
// than `maxAge` ago, only the running user's whose lock can be taken: another running instance's
// part stays, and so does every file of another user. The younger ones no one holds are cut to what
// their records vouch for (nothing without one): a run that was killed left its reservation.
void sweepOldParts(int dirFd, std::chrono::seconds maxAge);

// The disk space the part kept for `localPath` takes, when no one holds it (0 when there is none).
uint64_t keptPartSpace(const std::string& localPath);
// Removes that part and its record, when no one holds them.
void dropKeptPart(const std::string& localPath);

class TempDownload final : public Sink {
  public:
    // Every write leaves `minFreeSpace` bytes free on the destination's file system (0: no reserve),
    // counting what the other downloads of the process may write before they look again.
    explicit TempDownload(uint64_t minFreeSpace = TransferOptions{}.minFreeSpace);
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;
    ~TempDownload() override;  // keep()

    // Opens the part beside `localPath` (created if absent) and reads its record. A part whose
    // record names another source, or that has no readable record, starts from nothing. A part
    // another running instance holds, or a part or record owned by another user: the data goes to
    // a private temporary file instead, with nothing to resume and nothing kept. The first open in a folder
    // (per process) removes the parts there older than 14 days. `expectedSha256` empty: no check; otherwise
    // it must be 64 hex digits (anything else counts as a mismatch and fails here). Creates no folder.
    Status open(const std::string& localPath, const std::string& expectedSha256,
                const std::string& sourceDigest);
    // After open: the bytes an earlier transfer of the same source left (the part holds exactly
    // those), and what it recorded of the source. 0 / empty when there is nothing to resume.
    uint64_t resumeOffset() const { return m_resumed; }
    const PartSource& recorded() const { return m_recorded; }
    // When the part began (seconds since 1970 UTC): its data was asked for then or later. -1 for a
    // part resumed from a record that did not keep it.
    int64_t created() const { return m_created; }
    // Drops the data kept so far: the source changed, or the server sends the whole file again.
    Status restart();
    // The file's listed size, known before the transfer: a byte past it stops the transfer, an
    // announcement of another size stops it (at once through acceptsAnnounced, else at the first
    // data), and commit() refuses fewer bytes.
    // Set after open(); a restart keeps it.
    void expectSize(uint64_t size) { m_listed = static_cast<int64_t>(size); }
    // A size the server announced before any data: false, with writeError() saying so, when it is
    // not the listed one, so that the transfer stops before it begins.
    bool acceptsAnnounced(int64_t announced) override;
    // What the running transfer learned of the source; saved with the next record.
    void describeSource(int64_t size, std::string modified, std::string etag);
    // The next piece of the file, whose WHOLE size is `announced` (negative: not announced):
    // reserves that size before the first new piece (keeping the data already there) and refuses
    // data past it, since then the claim was false and the data is not the file. Stops, too, where
    // the file system would keep less than min_free_space. False when the transfer should stop
    // (writeError() says why).
    bool receive(const char* data, size_t size, int64_t announced) override;
    // Bytes of the file so far: resumed and new.
    uint64_t received() const override { return m_received; }
    // Asked for `bytes` more free space than the disk keeps beside the reserve: frees them by
    // dropping downloads that must give way to this one, and says whether it dropped any. Set after
    // open(); it lasts until the part closes. Called from inside receive().
    using MakeRoom = std::function<bool(uint64_t bytes)>;
    void setMakeRoom(MakeRoom makeRoom) { m_makeRoom = std::move(makeRoom); }
    // The disk space dropping this download would give back: its blocks, and what it may still
    // write before it looks at the free space again.
    uint64_t spaceHeld() const;
    // Writes what waits, checks the hash over the whole file, gives the file the usual mode for new
    // files and renames it into place (not synced); the record goes. On any failure the data is
    // discarded.
    Status commit();
    // The transfer ended unfinished but may be continued: the record is saved durably and the part
    // kept, cut to what the record vouches for, when it holds anything; else both are removed.
    void keep() noexcept;
    // The data is not the file (a hash mismatch, a false size claim, a permanent failure): the part
    // and its record are removed.
    void discard() noexcept;
    // Why receive() stopped the transfer (the disk is full or at its reserve, more data than
    // announced, ...), or empty when it did not.
    std::string writeError() const;
    // True once a saved record vouches for the part: from then on both outlive the run.
    bool outlivesRun() const noexcept { return m_outlivesRun; }
    // The server sent more than it announced.
    bool overran() const { return m_overrun >= 0; }

  private:
    int fd() const;
    bool reserve(uint64_t size);
    bool roomUpTo(uint64_t end);
    uint64_t covered() const { return std::max(m_written, m_reservedSize); }
    void settleGrant() noexcept;
    bool write(const char* data, size_t size);
    bool flush();
    void maybeSave();
    void saverLoop();
    void stopSaver() noexcept;
    bool saveRecord(uint64_t count, const PartSource& source) noexcept;
    bool writeRecord(uint64_t count, const PartSource& source) noexcept;
    void dropPart() noexcept;
    void forgetPart() noexcept;
    void reset() noexcept;
    bool openPart(const std::string& sourceDigest);

    // The part (or, when another instance holds it, a private temporary file).
    fs::UniqueFd m_dir;
    fs::UniqueFd m_part;
    fs::UniqueFd m_record;  // opened by the first save
    fs::TempFile m_fallback;
    bool m_usingFallback = false;
    std::string m_name, m_partName, m_recordName;
    std::atomic<bool> m_registered{false};   // the part is in the exit registry
    bool m_recordSaved = false;              // a record of this part exists (saver or after it)
    std::atomic<bool> m_outlivesRun{false};  // the record is saved and out of the exit registry

    std::vector<char> m_pending;  // data not yet written, less than one block
    std::string m_localPath;
    std::string m_expected;
    const uint64_t m_minFreeSpace;
    std::unique_ptr<crypto::Sha256> m_sha;  // present only when a hash is expected
    int m_writeErrno = 0;
    bool m_reserved = false;
    uint64_t m_received = 0;
    uint64_t m_written = 0;  // bytes in the part's file (the rest waits in m_pending)
    uint64_t m_resumed = 0;
    uint64_t m_refusedSize = 0;   // the reservation the disk refused, or 0
    uint64_t m_reservedSize = 0;  // the reservation made, or 0
    uint64_t m_reserveKept = 0;   // the min_free_space that stopped the download, or 0
    int64_t m_overrun = -1;       // the announced size the server went past, or -1
    int64_t m_listed = -1;        // the size the file must have, or -1 when none is known
    int64_t m_misannounced = -1;  // the size announced against the listed one, or -1
    bool m_pastListed = false;    // the server sent more than the listed size
    // What receive() may reach before the free space is looked at again, and of that what the file
    // system does not count yet (this download's share of the process's grants, on m_device).
    uint64_t m_allowed = 0;
    uint64_t m_granted = 0;
    uint64_t m_device = 0;
    uint64_t m_slack = 0;  // what a check counts beside the data: a partial block, the record's
    MakeRoom m_makeRoom;
    PartSource m_recorded;
    int64_t m_created = -1;  // set before the saver runs, changed only while it is stopped

    // The record is saved by a worker, so that the transfer never waits for the disk.
    std::mutex m_saveLock;  // guards the members down to the thread
    std::condition_variable m_saveWake;
    PartSource m_source;
    uint64_t m_saveWanted = 0;  // the count the next save is to vouch for
    bool m_saveDue = false;
    bool m_saverStop = false;
    std::thread m_saver;
    uint64_t m_lastAsked = 0;  // the count of the last save asked for (program's thread only)
    std::chrono::steady_clock::time_point m_lastAskedAt;
};

}  // namespace vutra::net
