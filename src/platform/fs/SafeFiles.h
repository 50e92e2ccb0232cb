#pragma once
// Where the program may write: the running job's data folder, resolved once, and the folders that
// must lie inside it; and temporary files that are created beside their destination, locked while
// this process writes them, and renamed into place without following a symlink in the last step.

#include <cstdint>
#include <string>

namespace vutra::fs {

// The data folder of the running job. A folder that is not an absolute path ending in '/' makes
// every path formed from it absent (nothing read, written or deleted), and one line on standard
// error says why. A usable folder is resolved here, once, and its stale temporary files swept.
void setJobFolder(const std::string& dataFolder);
void clearJobFolder();

// True when `path` belongs to a job folder that cannot be used.
bool jobFileBarred(const std::string& path);

// A temporary file beside a destination, removed on every way out unless placed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Opens the destination's folder, checks where it resolves to (a download's folder inside the
    // updates folder, a job file's inside the data folder) and creates the file there with mode
    // 0600, holding its lock. False with a readable `error`.
    bool create(const std::string& destination, std::string& error);
    int fd() const { return m_fd; }
    // Renames the file over the destination (the lock is held until its name is in place).
    bool place(std::string& error);
    void discard() noexcept;

private:
    int m_dirFd = -1;
    int m_fd = -1;
    std::string m_destination, m_name, m_tempName;
};

// Removes the temporary files in a folder whose lock can be taken: their process is gone.
void sweepStaleTempFiles(int dirFd);

// A description of a failed write: says so plainly when the disk is full.
std::string writeErrorText(int err);

// Reserves `size` bytes of the file open on `fd` (its size becomes `size`) before its data is
// written: the file is laid out in few large pieces, and a disk that cannot hold it says so at
// once. 0, or the errno of a refusal (no room, a quota, a size limit); a file system that cannot
// reserve gives 0 and the file goes without.
int reserveFileSpace(int fd, uint64_t size);

}  // namespace vutra::fs
