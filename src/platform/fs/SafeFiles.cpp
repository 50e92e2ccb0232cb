#include "platform/fs/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fs/Exit.h"
#include "platform/fs/Result.h"

namespace vutra::fs {
namespace {

constexpr const char* kTempPrefix = ".vutra-";
constexpr size_t kTempNameLength = 13;  // the prefix and six random characters

struct JobFolder {
    bool set = false;
    bool usable = false;
    std::string text;  // as the job forms its paths
    std::string real;  // resolved once; empty when it does not resolve
};
JobFolder g_job;
std::vector<std::pair<dev_t, ino_t>> g_swept;

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The folder an open descriptor refers to, whatever the path that led there.
std::string resolvedFd(int fd, const std::string& fallback) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return resolved(fallback);
    return std::string(buf, static_cast<size_t>(n));
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.empty()) return false;
    if (folder == "/" || path == folder) return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Only the names randomTempName() makes: a resumable part such as ".vutra-a.part" is not one.
bool isTempName(const char* name) {
    const size_t prefix = std::strlen(kTempPrefix);
    if (std::strlen(name) != kTempNameLength || std::strncmp(name, kTempPrefix, prefix) != 0) return false;
    for (const char* c = name + prefix; *c; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// What a temporary file of this program looks like until it is put in place: a regular file of
// one name, created 0600 by the running user. A file of the same name that is anything else (a
// download, another user's file, one put there by hand) was not made by this program and stays.
bool madeByThisUser(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0600;
}

void sweepOnce(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return;
    for (const auto& [dev, ino] : g_swept) {
        if (dev == st.st_dev && ino == st.st_ino) return;
    }
    g_swept.emplace_back(st.st_dev, st.st_ino);
    sweepStaleTempFiles(dirFd);
}

void sweepPath(const std::string& folder) {
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir && inside(resolvedFd(dir.get(), folder), g_job.real)) sweepOnce(dir.get());
}

// Why a file may not be written in the folder that `destination` resolves to, or empty.
std::string placementProblem(const std::string& destination, const std::string& realFolder) {
    if (!g_job.set || !startsWith(destination, g_job.text)) return {};
    if (!g_job.usable)
        return "the data folder \"" + g_job.text + "\" is not usable, so no job file is written";
    if (g_job.real.empty()) return "the data folder \"" + g_job.text + "\" does not exist";
    std::string anchor = g_job.real;
    std::string area = "the data folder";
    if (startsWith(destination.substr(g_job.text.size()), "updates/")) {
        const std::string updates = resolved(g_job.text + "updates");
        if (!inside(updates, g_job.real)) {
            return "refused to write \"" + destination + "\": the updates folder resolves to \"" + updates +
                   "\", outside the data folder \"" + g_job.real + "\"";
        }
        anchor = updates;
        area = "the updates folder";
    }
    if (inside(realFolder, anchor)) return {};
    return "refused to write \"" + destination + "\": its folder resolves to \"" + realFolder +
           "\", outside " + area + " \"" + anchor + "\"";
}

std::string randomTempName() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kTempNameLength];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
    }
    std::string name = kTempPrefix;
    for (size_t i = name.size(); i < kTempNameLength; ++i) name += kChars[bytes[i] % (sizeof kChars - 1)];
    return name;
}

}  // namespace

void setJobFolder(const std::string& dataFolder) {
    g_job = JobFolder{};
    g_job.set = true;
    g_job.text = dataFolder;
    g_job.usable = !dataFolder.empty() && dataFolder.front() == '/' && dataFolder.back() == '/';
    if (!g_job.usable) {
        if (dataFolder.empty()) {
            std::fprintf(
                stderr,
                "vutra: the environment file gives no data folder, so no job file is read or written\n");
        } else {
            std::fprintf(
                stderr,
                "vutra: the data folder \"%s\" is not an absolute folder path ending in \"/\", so no job "
                "file is read or written\n",
                dataFolder.c_str());
        }
        return;
    }
    g_job.real = resolved(dataFolder);
    if (g_job.real.empty()) return;
    for (const char* sub : {"", "updates", "err"}) sweepPath(dataFolder + sub);
}

void clearJobFolder() {
    g_job = JobFolder{};
}

namespace {

// The data folder this process holds, and its lock's descriptor: never closed, so that the lock
// lasts until the process ends, however it ends.
struct HeldFolder {
    std::string folder;
    UniqueFd fd;
};
HeldFolder g_heldFolder;

FolderLockResult lockUnavailable(const std::string& text, int err) {
    return {FolderLock::Unavailable, Failure{text, err}};
}

}  // namespace

FolderLockResult lockDataFolder(const std::string& dataFolder) {
    if (g_heldFolder.fd && g_heldFolder.folder == dataFolder) return {FolderLock::Held, {}};
    const std::string path = dataFolder + kDataFolderLockName;
    const UniqueFd dir(::open(dataFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return lockUnavailable(vutra::errnoText(errno), errno);
    // Read-only is enough for flock, and leaves a lock file of another mode usable. No blocking
    // open either: a FIFO in its place is refused below.
    UniqueFd fd(::openat(dir.get(), kDataFolderLockName,
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        return lockUnavailable(err == ELOOP ? "\"" + path + "\" is a symbolic link" : vutra::errnoText(err),
                               err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return lockUnavailable("\"" + path + "\" is not a regular file", 0);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return {FolderLock::HeldElsewhere, {}};
        return lockUnavailable(vutra::errnoText(err), err);
    }
    g_heldFolder = HeldFolder{dataFolder, std::move(fd)};
    return {FolderLock::Held, {}};
}

bool jobFileBarred(const std::string& path) {
    return g_job.set && !g_job.usable && startsWith(path, g_job.text);
}

mode_t ordinaryFileMode() {
    // The umask can only be read by setting it; it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

Status TempFile::fail(const std::string& text, int number) {
    discard();
    return Failure{text, number};
}

Result<Placement> openPlacement(const std::string& destination) {
    const size_t slash = destination.rfind('/');
    Placement p;
    p.folder = slash == std::string::npos ? std::string(".")
               : slash == 0               ? std::string("/")
                                          : destination.substr(0, slash);
    p.name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (p.name.empty() || p.name == "." || p.name == ".." || destination.find('\0') != std::string::npos) {
        return Failure{"\"" + destination + "\" does not name a file"};
    }
    if (jobFileBarred(destination)) return Failure{placementProblem(destination, {})};
    p.dir.reset(::open(p.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!p.dir) {
        const int err = errno;
        return Failure{"cannot create a file in \"" + p.folder + "\": " + vutra::errnoText(err), err};
    }
    if (const std::string problem = placementProblem(destination, resolvedFd(p.dir.get(), p.folder));
        !problem.empty()) {
        return Failure{problem};
    }
    sweepOnce(p.dir.get());
    return p;
}

Status TempFile::create(const std::string& destination) {
    discard();
    auto placement = openPlacement(destination);
    if (!placement) return fail(placement.error(), placement.failure().number);
    m_dir = std::move(placement->dir);
    m_name = std::move(placement->name);
    const std::string& folder = placement->folder;
    for (int attempt = 0; attempt < 100 && !m_fd; ++attempt) {
        std::string name = randomTempName();
        UniqueFd fd(
            ::openat(m_dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            const int err = errno;
            return fail("cannot create a file in \"" + folder + "\": " + writeErrorText(err), err);
        }
        registerTempFile(m_dir.get(), name);
        // Exactly 0600 whatever the umask: the sweep knows this program's files by it.
        ::fchmod(fd.get(), 0600);
        // Another run's sweep may have taken the fresh file before its lock: then it is gone.
        struct stat mine {
        }, named{};
        if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &mine) == 0 &&
            ::fstatat(m_dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
            m_fd = std::move(fd);
            m_tempName = std::move(name);
        } else {
            unregisterTempFile(m_dir.get(), name);
        }
    }
    if (!m_fd) return fail("cannot create a file in \"" + folder + "\"");
    m_destination = destination;
    return {};
}

Status TempFile::commit(FileMode mode, Durability durability) {
    if (!m_fd) return fail("no file is open");
    const mode_t bits = mode == FileMode::Private ? 0600 : ordinaryFileMode();
    if (::fchmod(m_fd.get(), bits) != 0 || (durability == Durability::Synced && ::fsync(m_fd.get()) != 0)) {
        const int err = errno;
        return fail("cannot write \"" + m_destination + "\": " + writeErrorText(err), err);
    }
    return place();
}

Status TempFile::place() {
    if (::renameat(m_dir.get(), m_tempName.c_str(), m_dir.get(), m_name.c_str()) != 0) {
        const int err = errno;
        return fail("cannot put the file in place as \"" + m_destination + "\": " + vutra::errnoText(err),
                    err);
    }
    unregisterTempFile(m_dir.get(), m_tempName);
    m_tempName.clear();
    if (const int err = m_fd.close(); err != 0) {
        ::unlinkat(m_dir.get(), m_name.c_str(), 0);
        return fail("cannot write \"" + m_destination + "\": " + writeErrorText(err), err);
    }
    discard();
    return {};
}

void TempFile::discard() noexcept {
    m_fd.reset();
    if (!m_tempName.empty()) {
        ::unlinkat(m_dir.get(), m_tempName.c_str(), 0);
        unregisterTempFile(m_dir.get(), m_tempName);
        m_tempName.clear();
    }
    m_dir.reset();
}

Status writeWholeFile(const std::string& path, std::string_view content, FileMode mode) {
    TempFile file;
    if (Status created = file.create(path); !created) return created;
    if (const int err = writeAll(file.fd(), content.data(), content.size()); err != 0) {
        file.discard();
        return Failure{"cannot write \"" + path + "\": " + writeErrorText(err), err};
    }
    return file.commit(mode);
}

void sweepStaleTempFiles(int dirFd) {
    UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd.get()), ::closedir);
    if (!dir) return;
    listFd.release();  // the listing owns it now
    while (const dirent* e = ::readdir(dir.get())) {
        if (!isTempName(e->d_name)) continue;
        const UniqueFd fd(
            ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) continue;
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) == 0 && madeByThisUser(held) &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            ::unlinkat(dirFd, e->d_name, 0);
        }
    }
}

std::string writeErrorText(int err) {
    if (err == ENOSPC) return "the disk is full";
    if (err == EDQUOT) return "the disk quota is used up";
    return vutra::errnoText(err);
}

std::string saveFailureText(const Failure& failure) {
    return failure.number != 0 ? writeErrorText(failure.number) : failure.text;
}

Status reserveFileSpace(int fd, uint64_t size) {
    if (size == 0) return {};
    if (size > static_cast<uint64_t>(INT64_MAX)) size = static_cast<uint64_t>(INT64_MAX);
    // fallocate rather than posix_fallocate: where the file system cannot reserve, the latter
    // writes the whole size once over, which costs more than the reservation saves.
    int rc;
    do {
        rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EFBIG)) return {};
    const int err = errno;
    return Failure{writeErrorText(err), err};
}

}  // namespace vutra::fs
