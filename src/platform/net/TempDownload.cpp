#include "platform/net/TempDownload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/crypto/Sha256.h"
#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Exit.h"
#include "platform/fs/Result.h"
#include "platform/fs/UniqueFd.h"
#include "platform/net/NetText.h"
#include "platform/net/TransferLoop.h"

namespace vutra::net {

namespace {

// The block written at a time. Matches the receive buffer, so the memory a download holds is a
// few blocks whatever the size of the file.
constexpr size_t kWriteBlock = static_cast<size_t>(kReceiveBufferBytes);
// How much a crash may cost at most: the record is saved at least this often while data arrives.
constexpr uint64_t kSaveEveryBytes = 8u << 20;
constexpr std::chrono::seconds kSaveEvery{1};
constexpr std::chrono::seconds kPartMaxAge{14 * 24 * 3600};
// A record is one short line; anything much longer is not one.
constexpr size_t kRecordMax = size_t{16} * 1024;
constexpr size_t kReadBlock = 1 << 20;
// How much may be written beyond any reservation before the free space is looked at again: a
// statvfs costs about as much as a small write, so once a MiB is nothing beside the data.
constexpr uint64_t kSpaceCheckEvery = 1u << 20;
// Beside the data, a check counts two blocks: the last one the data only begins, and the record's.
constexpr uint64_t kSlackBlocks = 2;
// A download asking for room again and again when what it was given back did not suffice.
constexpr int kRoomRounds = 16;
constexpr const char* kPartSuffix = ".part";
constexpr const char* kRecordSuffix = ".json";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `.<name>.part`, with a name of at least one character.
bool isPartName(const std::string& name) {
    return name.size() > std::strlen(kPartSuffix) + 1 && name.front() == '.' && endsWith(name, kPartSuffix);
}

bool isRecordName(const std::string& name) {
    return endsWith(name, kRecordSuffix) &&
           isPartName(name.substr(0, name.size() - std::strlen(kRecordSuffix)));
}

// The name in the folder still leads to the file `held` describes (no sweep took it meanwhile).
bool stillNamed(int dirFd, const std::string& name, const struct stat& held) {
    struct stat named {};
    return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
           named.st_dev == held.st_dev;
}

bool ownedByUs(const struct stat& st) {
    return st.st_uid == ::geteuid();
}

// Removes the name when it is the running user's: another user's file that took it (in a folder
// others may write, such as a sticky one) is not this program's to remove.
void removeOwn(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ownedByUs(st))
        ::unlinkat(dirFd, name.c_str(), 0);
}

// A regular file of the folder owned by the running user, never through a symlink: another user's
// part or record is never used, since its owner could change the data after it was checked, or
// keep the placed file. One opened for writing must have no other name: a part is written over
// where it stands, and a hard link would carry that elsewhere.
fs::UniqueFd openRegular(int dirFd, const std::string& name, int flags, struct stat& st) {
    fs::UniqueFd fd(
        ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st) ||
               ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink != 1))) {
        fd.reset();
    }
    return fd;
}

std::optional<PartRecord> readRecord(int dirFd, const std::string& name) {
    struct stat st {};
    const fs::UniqueFd fd = openRegular(dirFd, name, O_RDONLY, st);
    if (!fd || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kRecordMax) return {};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    return parsePartRecord(text);
}

// Feeds the first `length` bytes of the file to `sha`.
bool hashPrefix(int fd, uint64_t length, crypto::Sha256& sha) {
    std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(length, kReadBlock)));
    uint64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, block.size()));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !sha.update(block.data(), static_cast<size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// The space each file system has granted to downloads and not yet counted as taken (data still to
// be written after its check), by device: a download counts the others' before it takes more.
std::mutex g_grantLock;
std::vector<std::pair<uint64_t, uint64_t>> g_granted;

uint64_t grantedOn(uint64_t device) {
    const std::lock_guard<std::mutex> hold(g_grantLock);
    for (const auto& [dev, bytes] : g_granted) {
        if (dev == device) return bytes;
    }
    return 0;
}

// Replaces a download's share `before` on `device` by `after`.
void changeGrant(uint64_t device, uint64_t before, uint64_t after) noexcept {
    if (before == after) return;
    const std::lock_guard<std::mutex> hold(g_grantLock);
    for (auto& [dev, bytes] : g_granted) {
        if (dev != device) continue;
        bytes = bytes - std::min(bytes, before) + after;
        return;
    }
    try {
        g_granted.emplace_back(device, after);
    } catch (...) {
        // Not counted for the others: each download still judges its own.
    }
}

// The folders whose old parts this process has swept already.
std::vector<std::pair<dev_t, ino_t>> g_partsSwept;

// The names of the parts and records in the folder.
std::vector<std::string> partNamesIn(int dirFd) {
    std::vector<std::string> names;
    fs::UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd) return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd.get()), ::closedir);
    if (!dir) return names;
    listFd.release();  // the listing owns it now
    while (const dirent* e = ::readdir(dir.get())) {
        if (isPartName(e->d_name) || isRecordName(e->d_name)) names.emplace_back(e->d_name);
    }
    return names;
}

// A part no one holds, cut to what its record vouches for, or to nothing without one: the data past
// the saved count is not trusted anyway, and a run that was killed may have reserved the rest of a
// large file.
void trimToRecord(int dirFd, const std::string& name) {
    struct stat st {};
    const fs::UniqueFd fd = openRegular(dirFd, name, O_RDWR, st);
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(dirFd, name, st)) return;
    const std::string recordName = name + kRecordSuffix;
    struct stat recordStat {};
    // Another user's record: not this program's to judge.
    if (::fstatat(dirFd, recordName.c_str(), &recordStat, AT_SYMLINK_NOFOLLOW) == 0 && !ownedByUs(recordStat))
        return;
    const auto record = readRecord(dirFd, recordName);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t vouched = record && record->received <= size ? record->received : 0;
    if (size > vouched && ::ftruncate(fd.get(), static_cast<off_t>(vouched)) != 0) return;
}

// A part, with its record, when it is old and no one holds it; else cut to its record.
void sweepPart(int dirFd, const std::string& name, const std::function<bool(const struct stat&)>& old) {
    struct stat held {};
    // A part's age is its record's (saved whenever data arrives), or its own when it has none.
    const fs::UniqueFd fd = openRegular(dirFd, name, O_RDONLY, held);
    if (!fd) return;
    const std::string record = name + kRecordSuffix;
    struct stat recordStat {};
    const bool hasRecord = ::fstatat(dirFd, record.c_str(), &recordStat, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(recordStat.st_mode);
    if (!old(hasRecord ? recordStat : held)) {
        trimToRecord(dirFd, name);
        return;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(dirFd, name, held)) return;
    if (hasRecord) removeOwn(dirFd, record);
    ::unlinkat(dirFd, name.c_str(), 0);
}

// A record whose part is gone, when it is old and ours.
void sweepRecord(int dirFd, const std::string& name, const std::function<bool(const struct stat&)>& old) {
    const std::string part = name.substr(0, name.size() - std::strlen(kRecordSuffix));
    struct stat partStat {};
    if (::fstatat(dirFd, part.c_str(), &partStat, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    struct stat held {};
    if (::fstatat(dirFd, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(held.st_mode) &&
        ownedByUs(held) && old(held)) {
        ::unlinkat(dirFd, name.c_str(), 0);
    }
}

void sweepOldPartsOnce(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return;
    for (const auto& [dev, ino] : g_partsSwept) {
        if (dev == st.st_dev && ino == st.st_ino) return;
    }
    g_partsSwept.emplace_back(st.st_dev, st.st_ino);
    sweepOldParts(dirFd, kPartMaxAge);
}

}  // namespace

bool holdsDigest(const std::string& path, const std::string& expectedSha256) {
    if (!isSha256Hex(expectedSha256) || path.find('\0') != std::string::npos) return false;
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    crypto::Sha256 sha;
    if (!sha.valid()) return false;
    std::vector<char> block(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!sha.update(block.data(), static_cast<size_t>(n))) return false;
    }
    return equalsIgnoringAsciiCase(sha.hexDigest(), expectedSha256);
}

bool keepsPart(const std::string& localPath) {
    const size_t slash = localPath.rfind('/');
    if (slash == std::string::npos || slash + 1 == localPath.size()) return false;
    const fs::UniqueFd dir(
        ::open(slash == 0 ? "/" : localPath.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    const std::string part = "." + localPath.substr(slash + 1) + kPartSuffix;
    struct stat st {};
    const fs::UniqueFd fd = openRegular(dir.get(), part, O_RDONLY, st);
    if (!fd) return false;
    const auto record = readRecord(dir.get(), part + kRecordSuffix);
    return record && record->received > 0 && record->received <= static_cast<uint64_t>(st.st_size);
}

void sweepOldParts(int dirFd, std::chrono::seconds maxAge) {
    const time_t now = std::time(nullptr);
    const auto old = [&](const struct stat& st) { return now - st.st_mtime > maxAge.count(); };
    for (const std::string& name : partNamesIn(dirFd)) {
        if (isPartName(name)) {
            sweepPart(dirFd, name, old);
        } else {
            sweepRecord(dirFd, name, old);
        }
    }
}

namespace {

// The part kept for `localPath`, locked, with its folder and name; nothing when another holds it.
struct KeptPart {
    fs::UniqueFd dir, fd;
    std::string name;
    uint64_t space = 0;
};

std::optional<KeptPart> lockKeptPart(const std::string& localPath) {
    auto placement = fs::openPlacement(localPath);
    if (!placement) return {};
    KeptPart kept;
    kept.dir = std::move(placement->dir);
    kept.name = "." + placement->name + kPartSuffix;
    struct stat st {};
    kept.fd = openRegular(kept.dir.get(), kept.name, O_RDONLY, st);
    if (!kept.fd || ::flock(kept.fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        !stillNamed(kept.dir.get(), kept.name, st))
        return {};
    kept.space = static_cast<uint64_t>(st.st_blocks) * 512;
    return kept;
}

}  // namespace

uint64_t keptPartSpace(const std::string& localPath) {
    const auto kept = lockKeptPart(localPath);
    return kept ? kept->space : 0;
}

void dropKeptPart(const std::string& localPath) {
    const auto kept = lockKeptPart(localPath);
    if (!kept) return;
    removeOwn(kept->dir.get(), kept->name + kRecordSuffix);
    ::unlinkat(kept->dir.get(), kept->name.c_str(), 0);
}

TempDownload::TempDownload(uint64_t minFreeSpace) : m_minFreeSpace(minFreeSpace) {}

TempDownload::~TempDownload() {
    keep();
}

int TempDownload::fd() const {
    return m_usingFallback ? m_fallback.fd() : m_part.get();
}

Status TempDownload::open(const std::string& localPath, const std::string& expectedSha256,
                          const std::string& sourceDigest) {
    keep();
    if (localPath.empty() || localPath.back() == '/' || localPath.find('\0') != std::string::npos) {
        return Failure{"the local path \"" + printableText(localPath) + "\" does not name a file"};
    }
    if (!expectedSha256.empty() && !isSha256Hex(expectedSha256)) {
        return Failure{"the expected SHA-256 \"" + printableText(expectedSha256, 80) +
                       "\" is not 64 hexadecimal digits, so no data can match it"};
    }
    auto placement = fs::openPlacement(localPath);
    if (!placement) return Failure{printableText(placement.error(), 1000), placement.failure().number};
    m_dir = std::move(placement->dir);
    m_name = std::move(placement->name);
    m_localPath = localPath;
    m_expected = expectedSha256;
    sweepOldPartsOnce(m_dir.get());
    if (!m_expected.empty()) {
        m_sha = std::make_unique<crypto::Sha256>();
        if (!m_sha->valid()) {
            reset();
            return Failure{"cannot start the SHA-256 computation"};
        }
    }
    m_partName = "." + m_name + kPartSuffix;
    m_recordName = m_partName + kRecordSuffix;
    m_lastAskedAt = std::chrono::steady_clock::now();
    if (openPart(sourceDigest)) return {};
    // Another running instance holds the part (or no part can be made here): this transfer still
    // works, through a private temporary file, with nothing to resume and nothing kept.
    m_part.reset();
    m_usingFallback = true;
    if (m_sha) m_sha = std::make_unique<crypto::Sha256>();  // a kept prefix may have been hashed
    if (Status created = m_fallback.create(localPath); !created) {
        reset();
        return Failure{printableText(created.error(), 1000), created.failure().number};
    }
    return {};
}

bool TempDownload::openPart(const std::string& sourceDigest) {
    if (m_recordName.size() > NAME_MAX) return false;
    struct stat st {};
    // A record another user left here cannot be removed or replaced by ours: the part is not used.
    if (::fstatat(m_dir.get(), m_recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !ownedByUs(st))
        return false;
    fs::UniqueFd part = openRegular(m_dir.get(), m_partName, O_RDWR | O_CREAT, st);
    if (!part || ::flock(part.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(m_dir.get(), m_partName, st))
        return false;
    m_part = std::move(part);
    uint64_t offset = 0;
    std::optional<PartRecord> record;
    if (!sourceDigest.empty()) record = readRecord(m_dir.get(), m_recordName);
    // Bytes past the saved count are not trusted; a record that claims more than the part holds
    // is not this part's.
    if (record && record->source.digest == sourceDigest &&
        record->received <= static_cast<uint64_t>(st.st_size))
        offset = record->received;
    if (offset > 0 && m_sha && !hashPrefix(m_part.get(), offset, *m_sha)) {
        offset = 0;
        m_sha = std::make_unique<crypto::Sha256>();
    }
    if (::ftruncate(m_part.get(), static_cast<off_t>(offset)) != 0 ||
        ::lseek(m_part.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return false;
    }
    if (offset == 0) removeOwn(m_dir.get(), m_recordName);
    m_received = m_written = m_resumed = m_lastAsked = offset;
    m_source = PartSource{};
    m_recordSaved = offset > 0;
    m_outlivesRun = offset > 0;
    if (offset > 0) {
        m_recorded = record->source;
        m_source = record->source;
        m_created = record->created;
    } else {
        m_created = std::time(nullptr);
        // Nothing resumable exists yet: a run ended by a signal before the first record leaves
        // nothing behind.
        registerTempFile(m_dir.get(), m_partName);
        m_registered = true;
    }
    m_source.digest = sourceDigest;
    registerKeptPart(m_part.get(), offset);
    return true;
}

Status TempDownload::restart() {
    if (fd() < 0) return Failure{"no file is open"};
    m_pending.clear();
    if (!m_usingFallback) {
        stopSaver();
        removeOwn(m_dir.get(), m_recordName);
        m_record.reset();
        m_recordSaved = false;
        m_outlivesRun = false;
        if (!m_registered.exchange(true)) registerTempFile(m_dir.get(), m_partName);
    }
    if (::ftruncate(fd(), 0) != 0 || ::lseek(fd(), 0, SEEK_SET) < 0) {
        const int err = errno;
        return Failure{"cannot write \"" + printableText(m_localPath) + "\": " + fs::writeErrorText(err),
                       err};
    }
    if (!m_usingFallback) setKeptPartLength(m_part.get(), 0);
    m_received = m_written = m_resumed = m_lastAsked = 0;
    m_reserved = false;
    m_reservedSize = 0;
    changeGrant(m_device, m_granted, 0);
    m_granted = m_allowed = 0;
    m_recorded = PartSource{};
    m_created = std::time(nullptr);
    {
        const std::lock_guard<std::mutex> hold(m_saveLock);
        m_source = PartSource{m_source.digest, -1, {}, {}};
    }
    m_lastAskedAt = std::chrono::steady_clock::now();
    if (m_sha) m_sha = std::make_unique<crypto::Sha256>();
    return {};
}

void TempDownload::describeSource(int64_t size, std::string modified, std::string etag) {
    const std::lock_guard<std::mutex> hold(m_saveLock);
    m_source.size = size;
    m_source.modified = std::move(modified);
    m_source.etag = std::move(etag);
}

bool TempDownload::reserve(uint64_t size) {
    if (fd() < 0 || m_writeErrno != 0) return false;
    if (m_reserved || size == 0) return true;
    m_reserved = true;
    if (!roomUpTo(size)) return false;
    // From the start of the file: the data already there stays as it is.
    const Status reserved = fs::reserveFileSpace(fd(), size);
    if (reserved) {
        // Nothing past the size is taken, so nothing more is granted.
        m_reservedSize = size;
        m_allowed = size;
        settleGrant();
        return true;
    }
    m_writeErrno = reserved.failure().number;
    m_refusedSize = size;
    return false;
}

// Lets receive() reach `end` bytes, and some more up to the next look, where the file system keeps
// the reserve with what this download and the others of the process may write meanwhile; a
// download that must give way to this one is dropped first when that makes the room. Otherwise the
// transfer is stopped as by a full disk. A file system that cannot say is not held against it.
bool TempDownload::roomUpTo(uint64_t end) {
    const uint64_t keep = m_minFreeSpace;
    if (keep == 0) {
        m_allowed = UINT64_MAX;
        return true;
    }
    changeGrant(m_device, m_granted, 0);
    m_granted = 0;
    for (int round = 0; round < kRoomRounds; ++round) {
        struct statvfs vfs {};
        struct stat st {};
        if (::fstatvfs(fd(), &vfs) != 0 || ::fstat(fd(), &st) != 0) {
            m_allowed = UINT64_MAX;
            return true;
        }
        m_device = static_cast<uint64_t>(st.st_dev);
        m_slack = kSlackBlocks * vfs.f_frsize;
        const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const uint64_t others = grantedOn(m_device);
        const uint64_t free = available > others ? available - others : 0;
        const uint64_t need = (end > covered() ? end - covered() : 0) + m_slack;
        if (free >= keep && free - keep >= need) {
            m_allowed = end + std::min(kSpaceCheckEvery, free - keep - need);
            settleGrant();
            return true;
        }
        if (!m_makeRoom || !m_makeRoom(keep + need - free)) break;
    }
    m_writeErrno = ENOSPC;
    m_reserveKept = keep;
    return false;
}

bool TempDownload::acceptsAnnounced(int64_t announced) {
    if (m_listed < 0 || announced < 0 || announced == m_listed) return true;
    m_misannounced = announced;
    return false;
}

// This download's share of the grants: what it may still write that the file system does not count,
// and its slack.
void TempDownload::settleGrant() noexcept {
    if (m_allowed == UINT64_MAX || m_device == 0) return;
    const uint64_t share = (m_allowed > covered() ? m_allowed - covered() : 0) + m_slack;
    changeGrant(m_device, m_granted, share);
    m_granted = share;
}

uint64_t TempDownload::spaceHeld() const {
    struct stat st {};
    if (fd() < 0 || ::fstat(fd(), &st) != 0) return m_granted;
    return static_cast<uint64_t>(st.st_blocks) * 512 + m_granted;
}

bool TempDownload::receive(const char* data, size_t size, int64_t announced) {
    if (m_listed >= 0) {
        // The listed size is the file's: any other claim, or a byte past it, is not this file.
        if (announced >= 0 && announced != m_listed) {
            m_misannounced = announced;
            return false;
        }
        if (m_received + size > static_cast<uint64_t>(m_listed)) {
            m_pastListed = true;
            return false;
        }
        if (announced < 0) announced = m_listed;
    }
    if (!m_reserved && announced > 0 && !reserve(static_cast<uint64_t>(announced))) return false;
    if (announced >= 0 && m_received + size > static_cast<uint64_t>(announced)) {
        // A byte past the announced size: the claim was false, so this is not the file.
        m_overrun = announced;
        return false;
    }
    // Beyond the reservation the data takes new space as it comes: judged before it is written,
    // the first piece included (a disk already at its reserve stops the download at once).
    if (m_received + size > m_allowed && !roomUpTo(m_received + size)) return false;
    m_received += size;
    if (!write(data, size)) return false;
    maybeSave();
    return true;
}

bool TempDownload::write(const char* data, size_t size) {
    if (fd() < 0 || m_writeErrno != 0) return false;
    if (m_sha && !m_sha->update(data, size)) {
        m_writeErrno = EIO;
        return false;
    }
    while (size > 0) {
        if (m_pending.empty() && size >= kWriteBlock) {
            m_writeErrno = fs::writeAll(fd(), data, size);
            if (m_writeErrno == 0) m_written += size;
            settleGrant();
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
    if (m_writeErrno == 0) {
        m_writeErrno = fs::writeAll(fd(), m_pending.data(), m_pending.size());
        if (m_writeErrno == 0) m_written += m_pending.size();
        settleGrant();
    }
    m_pending.clear();
    return m_writeErrno == 0;
}

// Asks the worker for a save every 8 MiB or every second, whichever comes first. A download that
// ends sooner saves no record at all: many small files must not pay a wait for the disk each.
void TempDownload::maybeSave() {
    if (m_usingFallback) return;
    const auto now = std::chrono::steady_clock::now();
    const bool late = now - m_lastAskedAt >= kSaveEvery;
    if (!late && m_written - m_lastAsked < kSaveEveryBytes) return;
    // A slow line fills a block slowly: what waits is written, so that the save covers it.
    if (late && !flush()) return;
    m_lastAskedAt = now;
    if (m_written == m_lastAsked) return;
    m_lastAsked = m_written;
    try {
        {
            const std::lock_guard<std::mutex> hold(m_saveLock);
            m_saveWanted = m_written;
            m_saveDue = true;
        }
        if (m_saver.joinable()) {
            m_saveWake.notify_one();
        } else {
            m_saver = std::thread([this] { saverLoop(); });
        }
    } catch (...) {
        // No worker: no record yet, so nothing resumable; the transfer goes on.
    }
}

void TempDownload::saverLoop() {
    std::unique_lock<std::mutex> hold(m_saveLock);
    for (;;) {
        m_saveWake.wait(hold, [this] { return m_saverStop || m_saveDue; });
        if (m_saverStop) return;
        m_saveDue = false;
        const uint64_t count = m_saveWanted;
        PartSource source;
        try {
            source = m_source;
        } catch (...) {
            continue;
        }
        hold.unlock();
        saveRecord(count, source);
        hold.lock();
    }
}

void TempDownload::stopSaver() noexcept {
    if (!m_saver.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(m_saveLock);
        m_saverStop = true;
    }
    m_saveWake.notify_one();
    m_saver.join();
    m_saverStop = false;
    m_saveDue = false;
}

// The part's data first, then the record that vouches for it: a saved count is always a count of
// data on disk. A record torn by a crash does not read back, so it only costs the resume.
bool TempDownload::saveRecord(uint64_t count, const PartSource& source) noexcept {
    if (::fdatasync(m_part.get()) != 0) return false;
    // The length the way out cuts to and the record that vouches for it change together.
    if (!beginRecordSave(m_part.get(), count)) return false;
    struct SaveEnd {
        ~SaveEnd() { endRecordSave(); }
    } saveEnd;
    if (m_recordSaved) return writeRecord(count, source);
    // The first record is registered for removal like the part until it is whole: a signal
    // meanwhile takes both, so neither a part without its record nor a record that was never
    // written stays behind.
    if (!m_record) {
        struct stat st {};
        m_record = openRegular(m_dir.get(), m_recordName, O_RDWR | O_CREAT, st);
        if (!m_record) return false;
        registerTempFile(m_dir.get(), m_recordName);
    }
    if (!writeRecord(count, source)) {
        removeOwn(m_dir.get(), m_recordName);
        unregisterTempFile(m_dir.get(), m_recordName);
        m_record.reset();
        return false;
    }
    // From now on both outlive the run on purpose.
    forgetPart();
    unregisterTempFile(m_dir.get(), m_recordName);
    m_recordSaved = true;
    m_outlivesRun = true;
    return true;
}

bool TempDownload::writeRecord(uint64_t count, const PartSource& source) noexcept {
    try {
        if (!m_record) {
            struct stat st {};
            m_record = openRegular(m_dir.get(), m_recordName, O_RDWR | O_CREAT, st);
            if (!m_record) return false;
        }
        const std::string text = formatPartRecord(PartRecord{source, count, m_created});
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n =
                ::pwrite(m_record.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        if (::ftruncate(m_record.get(), static_cast<off_t>(text.size())) != 0 ||
            ::fdatasync(m_record.get()) != 0) {
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

void TempDownload::forgetPart() noexcept {
    if (m_registered.exchange(false)) unregisterTempFile(m_dir.get(), m_partName);
}

// Removes the part and its record while their lock is still held.
void TempDownload::dropPart() noexcept {
    ::unlinkat(m_dir.get(), m_partName.c_str(), 0);
    removeOwn(m_dir.get(), m_recordName);
    forgetPart();
}

void TempDownload::reset() noexcept {
    m_record.reset();
    unregisterKeptPart(m_part.get());
    m_part.reset();
    m_dir.reset();
    m_usingFallback = false;
    m_pending.clear();
    m_sha.reset();
    m_writeErrno = 0;
    m_reserved = false;
    m_received = m_written = m_resumed = m_lastAsked = 0;
    m_refusedSize = 0;
    m_reservedSize = 0;
    m_reserveKept = 0;
    m_overrun = -1;
    m_listed = -1;
    m_misannounced = -1;
    m_pastListed = false;
    changeGrant(m_device, m_granted, 0);
    m_granted = m_allowed = m_device = m_slack = 0;
    m_makeRoom = nullptr;
    m_recordSaved = false;
    m_outlivesRun = false;
    m_recorded = PartSource{};
    m_created = -1;
    m_source = PartSource{};
}

Status TempDownload::commit() {
    if (fd() < 0) return Failure{"no file is open"};
    stopSaver();
    // Whole: from here on it becomes the file, which no way out may cut.
    unregisterKeptPart(m_part.get());
    if (!flush()) {
        Failure failure{writeError(), m_writeErrno};
        discard();
        return failure;
    }
    if (m_listed >= 0 && m_received != static_cast<uint64_t>(m_listed)) {
        const std::string text = "the server sent " + std::to_string(m_received) + " bytes, not the listed " +
                                 std::to_string(m_listed) + "; the file was not kept";
        discard();
        return Failure{text};
    }
    if (m_sha) {
        const std::string actual = m_sha->hexDigest();
        if (!equalsIgnoringAsciiCase(actual, m_expected)) {
            // A listed size comes with the signed manifest's digest: the fault is named where it lies.
            const std::string whose = m_listed >= 0 ? "the signed manifest's" : "the expected value";
            discard();
            return Failure{"the SHA-256 of the data (" + actual + ") does not match " + whose + " (" +
                           m_expected + "); the file was not kept"};
        }
    }
    const auto cannotWrite = [this](int err) {
        discard();
        return Failure{
            printableText("cannot write \"" + m_localPath + "\": " + fs::writeErrorText(err), 1000), err};
    };
    // A reservation may have made the file longer than what arrived.
    if (::ftruncate(fd(), static_cast<off_t>(m_received)) != 0) return cannotWrite(errno);
    // Not synced: waiting for the disk to write each download back would bound the transfer by the
    // disk's speed (about twice the time for 1 GiB here, three times for a thousand small files).
    if (m_usingFallback) {
        Status placed = m_fallback.commit(fs::FileMode::Ordinary, fs::Durability::Unsynced);
        reset();
        if (!placed) return Failure{printableText(placed.error(), 1000), placed.failure().number};
        return {};
    }
    if (::fchmod(m_part.get(), fs::ordinaryFileMode()) != 0) return cannotWrite(errno);
    if (::renameat(m_dir.get(), m_partName.c_str(), m_dir.get(), m_name.c_str()) != 0) {
        const int err = errno;
        discard();
        return Failure{
            printableText("cannot put the file in place as \"" + m_localPath + "\": " + vutra::errnoText(err),
                          1000),
            err};
    }
    removeOwn(m_dir.get(), m_recordName);
    forgetPart();
    if (const int err = m_part.close(); err != 0) {
        ::unlinkat(m_dir.get(), m_name.c_str(), 0);
        reset();
        return Failure{
            printableText("cannot write \"" + m_localPath + "\": " + fs::writeErrorText(err), 1000), err};
    }
    reset();
    return {};
}

void TempDownload::keep() noexcept {
    if (m_usingFallback) {
        m_fallback.discard();
    } else if (m_part) {
        stopSaver();
        flush();
        PartSource source;
        try {
            source = m_source;
        } catch (...) {
        }
        // What was reserved past the data goes back: the resumed transfer reserves it again.
        const bool cut = m_written > 0 && ::ftruncate(m_part.get(), static_cast<off_t>(m_written)) == 0;
        if (!cut || !saveRecord(m_written, source)) dropPart();
    }
    reset();
}

void TempDownload::discard() noexcept {
    if (m_usingFallback) {
        m_fallback.discard();
    } else if (m_part) {
        stopSaver();
        dropPart();
    }
    reset();
}

std::string TempDownload::writeError() const {
    if (m_pastListed) {
        return "the server sent more than the listed " + std::to_string(m_listed) +
               " bytes; the data was not kept";
    }
    if (m_misannounced >= 0) {
        return "the server announced " + std::to_string(m_misannounced) + " bytes, not the listed " +
               std::to_string(m_listed) + "; the data was not kept";
    }
    if (m_overrun >= 0) {
        return "the server sent more than the " + std::to_string(m_overrun) +
               " bytes it announced; the data was not kept";
    }
    if (m_writeErrno == 0) return {};
    if (m_reserveKept != 0) {
        return "the data folder's disk would keep less than " + sizeText(m_reserveKept) +
               " free (min_free_space)";
    }
    std::string text =
        "cannot write \"" + printableText(m_localPath) + "\": " + fs::writeErrorText(m_writeErrno);
    if (m_refusedSize) text += " (reserving the " + std::to_string(m_refusedSize) + " bytes announced)";
    return text;
}

}  // namespace vutra::net
