#pragma once
// Where the program may write: the running job's data folder, resolved once, and the folders that
// must lie inside it; and temporary files that are created beside their destination, locked while
// this process writes them, and renamed into place without following a symlink in the last step.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/Result.h"
#include "platform/fs/UniqueFd.h"

namespace vutra::fs {

// The data folder of the running job. A folder that is not an absolute path ending in '/' makes
// every path formed from it absent (nothing read, written or deleted), and one line on standard
// error says why. A usable folder is resolved here, once, and its stale temporary files swept.
void setJobFolder(const std::string& dataFolder);
void clearJobFolder();

// True when `path` belongs to a job folder that cannot be used.
bool jobFileBarred(const std::string& path);

// One run per data folder: a second run started while the first still works (a timer, while the
// first waits on a busy server) would delete the results file the first is about to write.
inline constexpr const char* kDataFolderLockName = ".vutra.lock";
enum class FolderLock {
    Held,           // this process holds it until it ends
    HeldElsewhere,  // another running process holds it
    Unavailable,    // none can be taken there (see `failure`): the run goes on without it
};
struct FolderLockResult {
    FolderLock state = FolderLock::Unavailable;
    Failure failure;  // why it is Unavailable
};
// Takes the lock (flock) on `dataFolder` + kDataFolderLockName, created 0600 when absent and never
// through a symlink, and keeps it until the process ends. Touches nothing else in the folder.
FolderLockResult lockDataFolder(const std::string& dataFolder);

// Who may read a file once it is in place.
enum class FileMode {
    Private,   // the owner only (0600): anything that may hold a secret
    Ordinary,  // as the umask gives new files: a downloaded update, a document
};

// Whether a file's data reaches the disk before its name is put in place.
enum class Durability { Synced, Unsynced };

// The mode an ordinary new file gets under this process's umask.
mode_t ordinaryFileMode();

// The folder a new file for `destination` is made in, opened and checked: a download's folder must
// resolve inside the updates folder, a job file's inside the data folder. Its stale temporary files
// are swept the first time this process opens it.
struct Placement {
    UniqueFd dir;
    std::string folder;  // as `destination` names it
    std::string name;    // the file's name in it
};
Result<Placement> openPlacement(const std::string& destination);

// A file written whole or not at all: a temporary file beside its destination, removed on every
// way out unless committed. Every save of the program goes through it.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Opens the destination's folder, checks where it resolves to (a download's folder inside the
    // updates folder, a job file's inside the data folder) and creates the file there with mode
    // 0600, holding its lock, registered for removal on every exit path.
    Status create(const std::string& destination);
    int fd() const { return m_fd.get(); }
    // Gives the file its mode, makes it durable unless told not to, and renames it over the
    // destination (the lock is held until its name is in place). On a failure the file is removed.
    Status commit(FileMode mode, Durability durability = Durability::Synced);
    void discard() noexcept;

  private:
    Status place();
    Status fail(const std::string& text, int number = 0);

    UniqueFd m_dir;
    UniqueFd m_fd;
    std::string m_destination, m_name, m_tempName;
};

// Writes `content` to `path` whole or not at all, through a TempFile.
Status writeWholeFile(const std::string& path, std::string_view content, FileMode mode);

// Removes the temporary files in a folder whose lock can be taken (their process is gone), only
// those this program made: of its name form, 0600, one link, owned by the running user.
void sweepStaleTempFiles(int dirFd);

// A description of a failed write: says so plainly when the disk is full.
std::string writeErrorText(int err);
// Why a save failed, fit to follow the file's path: the system's word for it where there is one
// ("Is a directory", "the disk is full"), else the failure's own text.
std::string saveFailureText(const Failure& failure);

// Reserves `size` bytes of the file open on `fd` (its size becomes `size`) before its data is
// written: the file is laid out in few large pieces, and a disk that cannot hold it says so at
// once. A refusal (no room, a quota, a size limit) fails with its errno; a file system that cannot
// reserve succeeds, and the file goes without.
Status reserveFileSpace(int fd, uint64_t size);

}  // namespace vutra::fs
