#include "platform/fs/Exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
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
    removeTempFiles();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace vutra
