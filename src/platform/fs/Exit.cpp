#include "platform/fs/Exit.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace vutra {
namespace {

// Fixed slots instead of a container: the crash path must walk them without allocating.
constexpr size_t kSlots = 64;
constexpr size_t kPathMax = 4096;
std::array<std::array<char, kPathMax>, kSlots> g_temp{};

}  // namespace

void registerTempFile(const std::string& path) {
    if (path.size() >= kPathMax) return;
    for (auto& slot : g_temp) {
        if (slot[0] == '\0') {
            std::memcpy(slot.data(), path.c_str(), path.size() + 1);
            return;
        }
    }
}

void unregisterTempFile(const std::string& path) {
    for (auto& slot : g_temp) {
        if (slot[0] != '\0' && path == slot.data()) slot[0] = '\0';
    }
}

void removeTempFiles() noexcept {
    for (auto& slot : g_temp) {
        if (slot[0] != '\0') {
            ::unlink(slot.data());
            slot[0] = '\0';
        }
    }
}

void endProgram(int status) noexcept {
    removeTempFiles();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace vutra
