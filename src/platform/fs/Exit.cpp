#include "platform/fs/Exit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vutra {
namespace {

// Fixed slots instead of a container: the crash path must walk them without allocating.
// A slot names a file either by a whole path (dirFd -1) or by a name inside an open folder.
constexpr size_t kSlots = 64;
constexpr size_t kPathMax = 4096;
struct Slot {
    int dirFd = -1;
    std::array<char, kPathMax> path{};
};
std::array<Slot, kSlots> g_temp{};
// A download's worker thread may unregister while the program's thread registers. The crash path
// takes no lock: it only reads the slots.
std::mutex g_tempLock;
volatile std::sig_atomic_t g_closeSignalled = 0;

// The kept parts, in fixed slots for the same reason. A slot is taken when its descriptor is set
// (last, after the file's identity); the exit path reads the slots without the lock.
struct PartSlot {
    std::atomic<int> fd{-1};
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<uint64_t> length{0};
};
std::array<PartSlot, kSlots> g_parts{};

void remember(int dirFd, const std::string& path) {
    if (path.empty() || path.size() >= kPathMax) return;
    const std::lock_guard<std::mutex> hold(g_tempLock);
    for (auto& slot : g_temp) {
        if (slot.path[0] == '\0') {
            std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
            slot.dirFd = dirFd;
            return;
        }
    }
}

void forget(int dirFd, const std::string& path) {
    const std::lock_guard<std::mutex> hold(g_tempLock);
    for (auto& slot : g_temp) {
        if (slot.path[0] != '\0' && slot.dirFd == dirFd && path == slot.path.data()) slot.path[0] = '\0';
    }
}

}  // namespace

void registerTempFile(const std::string& path) {
    remember(-1, path);
}
void unregisterTempFile(const std::string& path) {
    forget(-1, path);
}
void registerTempFile(int dirFd, const std::string& name) {
    remember(dirFd, name);
}
void unregisterTempFile(int dirFd, const std::string& name) {
    forget(dirFd, name);
}

void removeTempFiles() noexcept {
    for (auto& slot : g_temp) {
        if (slot.path[0] != '\0') {
            if (slot.dirFd >= 0) {
                ::unlinkat(slot.dirFd, slot.path.data(), 0);
            } else {
                ::unlink(slot.path.data());
            }
            slot.path[0] = '\0';
        }
    }
}

void registerKeptPart(int fd, uint64_t length) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    const std::lock_guard<std::mutex> hold(g_tempLock);
    for (auto& slot : g_parts) {
        if (slot.fd.load() == fd) slot.fd.store(-1);
    }
    for (auto& slot : g_parts) {
        if (slot.fd.load() >= 0) continue;
        slot.dev = st.st_dev;
        slot.ino = st.st_ino;
        slot.length.store(length);
        slot.fd.store(fd);
        return;
    }
}

void setKeptPartLength(int fd, uint64_t length) noexcept {
    for (auto& slot : g_parts) {
        if (fd >= 0 && slot.fd.load() == fd) slot.length.store(length);
    }
}

void unregisterKeptPart(int fd) noexcept {
    if (fd < 0) return;
    const std::lock_guard<std::mutex> hold(g_tempLock);
    for (auto& slot : g_parts) {
        if (slot.fd.load() == fd) slot.fd.store(-1);
    }
}

namespace {
std::atomic<int> g_recordSaves{0};
std::atomic<bool> g_cutting{false};
}  // namespace

bool beginRecordSave(int fd, uint64_t length) noexcept {
    g_recordSaves.fetch_add(1);
    if (g_cutting.load()) {
        g_recordSaves.fetch_sub(1);
        return false;
    }
    setKeptPartLength(fd, length);
    return true;
}

void endRecordSave() noexcept {
    g_recordSaves.fetch_sub(1);
}

void trimKeptParts() noexcept {
    g_cutting.store(true);
    // A save under way ends within a write and a flush; one that never ends (a crash inside it)
    // is waited for no longer than this.
    for (int waited = 0; g_recordSaves.load() > 0 && waited < 2000; ++waited) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    for (auto& slot : g_parts) {
        const int fd = slot.fd.load();
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != slot.dev || st.st_ino != slot.ino) continue;
        const uint64_t length = slot.length.load();
        if (static_cast<uint64_t>(st.st_size) > length && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
            continue;  // nothing more can be done on the way out
        }
    }
}

void noteCloseSignal() noexcept {
    g_closeSignalled = 1;
}

void clearCloseSignal() noexcept {
    g_closeSignalled = 0;
}

bool closeSignalled() noexcept {
    return g_closeSignalled != 0;
}

void endProgram(int status) noexcept {
    trimKeptParts();
    removeTempFiles();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace vutra
