#pragma once
// A file descriptor with one owner, and the write loop every writer shares. Header-only, so that a
// component loaded at run time can use it without the program's libraries.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace vutra::fs {

// Closes its descriptor once, on every way out; movable, not copyable. -1 is no descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now: 0, or the errno of a close that failed (the last word a file system has on a
    // write, where a quota or a network file system may only then say no).
    int close() noexcept {
        if (m_fd < 0) return 0;
        return ::close(std::exchange(m_fd, -1)) == 0 ? 0 : errno;
    }

  private:
    int m_fd = -1;
};

// Writes every byte, going on after short writes and interruptions: 0, or the errno of the failure.
inline int writeAll(int fd, const void* data, size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace vutra::fs
