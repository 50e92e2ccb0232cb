#include "ReleaseFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/Result.h"
#include "platform/fs/UniqueFd.h"

namespace vutra::seal {

namespace {

bool inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::optional<std::string> realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string text(real);
    std::free(real);
    return text;
}

// Finds a complete PEM block of a private key in text that comes in pieces: a BEGIN line whose
// label ends in "PRIVATE KEY", base64 lines (after any RFC 1421 headers), and the END line of
// that label. A text that only mentions such a key is not one.
class PemScanner {
  public:
    void feed(const char* data, size_t size) {
        while (size > 0 && !m_found) {
            const auto* end = static_cast<const char*>(std::memchr(data, '\n', size));
            const size_t piece = end ? static_cast<size_t>(end - data) : size;
            if (m_line.size() + piece <= kLongestLine) {
                m_line.append(data, piece);
            } else {
                m_overlong = true;
            }
            if (!end) return;
            line();
            data += piece + 1;
            size -= piece + 1;
        }
    }
    // At the end of the text: its last line, when that has no line feed.
    bool found() {
        if (!m_found && !m_line.empty()) line();
        return m_found;
    }

  private:
    static constexpr size_t kLongestLine = size_t{64} * 1024;

    static bool isBase64(std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '/' || c == '=';
        });
    }

    void line() {
        std::string_view text = m_line;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        if (m_overlong) {
            m_label.clear();
        } else if (text.size() > 16 && text.substr(0, 11) == "-----BEGIN " &&
                   text.substr(text.size() - 5) == "-----") {
            const std::string_view label = text.substr(11, text.size() - 16);
            const bool privateKey = label.size() >= 11 && label.substr(label.size() - 11) == "PRIVATE KEY";
            m_label = privateKey ? std::string(label) : std::string();
            m_body = 0;
        } else if (!m_label.empty()) {
            if (m_body > 0 && text == "-----END " + m_label + "-----") {
                m_found = true;
            } else if (isBase64(text)) {
                ++m_body;
            } else if (m_body > 0 || !(text.empty() || text.find(':') != std::string_view::npos)) {
                m_label.clear();
            }
        }
        m_line.clear();
        m_overlong = false;
    }

    std::string m_line;
    bool m_overlong = false;
    std::string m_label;  // of the block under way; empty outside one
    size_t m_body = 0;    // its base64 lines so far
    bool m_found = false;
};

constexpr off_t kMostDerKey = off_t{64} * 1024;

// Whether `bytes` are one DER SEQUENCE (definite length) spanning them exactly.
bool oneDerSequence(const std::string& bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return false;
    const auto first = static_cast<unsigned char>(bytes[1]);
    size_t length = first, header = 2;
    if (first & 0x80) {
        const size_t count = first & 0x7F;
        if (count == 0 || count > 3 || bytes.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
        header += count;
    }
    return header + length == bytes.size();
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file read as `before` is another now, or `read` bytes are not all of it.
bool changedWhileRead(const struct stat& before, const struct stat& after, uint64_t read) {
    return after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim) ||
           !sameTime(after.st_ctim, before.st_ctim) || read != static_cast<uint64_t>(after.st_size);
}

struct Digested {
    manifest::Listed listed;
    bool holdsKey = false;  // a PEM block or a DER file of a private key
};

// What reading a file through finds: its size and digest, and whether it holds a key.
class Reader {
  public:
    Reader(bool searchKeys, bool mayBeDer) : m_searchKeys(searchKeys), m_mayBeDer(mayBeDer) {}

    // Reads `fd` to its end; why it could not, or "".
    std::string readAll(int fd) {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return vutra::errnoText(errno);
            if (n == 0) return {};
            const auto got = static_cast<size_t>(n);
            if (!m_sha.update(buffer.data(), got)) return "its SHA-256 could not be computed";
            if (m_searchKeys) m_pem.feed(buffer.data(), got);
            if (m_mayBeDer && m_small.size() <= static_cast<size_t>(kMostDerKey))
                m_small.append(buffer.data(), got);
            m_size += got;
        }
    }
    uint64_t size() const { return m_size; }
    std::string hexDigest() { return m_sha.hexDigest(); }
    bool holdsKey() {
        return m_searchKeys &&
               (m_pem.found() || (m_mayBeDer && oneDerSequence(m_small) && crypto::isPrivateKeyDer(m_small)));
    }

  private:
    const bool m_searchKeys, m_mayBeDer;
    crypto::Sha256 m_sha;
    PemScanner m_pem;
    std::string m_small;  // the whole file, when it may be a DER key
    uint64_t m_size = 0;
};

// Size and digest of the file at `path`, which must still be the file `expected` describes, and
// must not change while it is read: a file still being written would be listed with a digest no
// file has.
std::optional<Digested> digestFile(const std::string& path, const struct stat& expected, bool searchKeys,
                                   std::string& why) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat before {};
    if (!fd || ::fstat(fd.get(), &before) != 0) {
        why = vutra::errnoText(errno);
        return std::nullopt;
    }
    if (!S_ISREG(before.st_mode) || before.st_ino != expected.st_ino || before.st_dev != expected.st_dev) {
        why = "it changed while it was read";
        return std::nullopt;
    }
    Reader reader(searchKeys, searchKeys && before.st_size <= kMostDerKey);
    why = reader.readAll(fd.get());
    if (!why.empty()) return std::nullopt;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) {
        why = vutra::errnoText(errno);
        return std::nullopt;
    }
    if (changedWhileRead(before, after, reader.size())) {
        why = "it changed while it was read; sign again once it is complete";
        return std::nullopt;
    }
    Digested out;
    out.listed = {reader.size(), reader.hexDigest()};
    if (out.listed.sha256.empty()) {
        why = "its SHA-256 could not be computed";
        return std::nullopt;
    }
    out.holdsKey = reader.holdsKey();
    return out;
}

class Walker {
  public:
    Walker(const std::string& folder, std::string root, const FileChecks& checks)
        : m_folder(folder), m_root(std::move(root)), m_checks(checks) {}

    void walk(const std::string& rel, std::vector<FileId>& above, ReleaseFolder& out) {
        const std::string dirPath = rel.empty() ? m_folder : joined(m_folder, rel);
        DIR* dir = ::opendir(dirPath.c_str());
        if (!dir) {
            out.faults.push_back(dirPath + ": " + vutra::errnoText(errno));
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
            errno = 0;
        }
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) {
            out.faults.push_back(dirPath + ": " + vutra::errnoText(readError));
            return;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            // The pair of this folder, or of a folder inside it signed for a job of its own.
            if (name == manifest::kManifestName || name == manifest::kSignatureName) continue;
            visit(rel.empty() ? name : rel + "/" + name, above, out);
        }
    }

  private:
    void visit(const std::string& rel, std::vector<FileId>& above, ReleaseFolder& out) {
        const std::string path = joined(m_folder, rel);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            out.faults.push_back(path + ": " + vutra::errnoText(errno));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            // The server follows it; so does the listing, but never out of the folder.
            const auto target = realPath(path);
            if (!target) {
                const int err = errno;
                out.faults.push_back(path + (err == ENOENT  ? ": a symlink that leads nowhere"
                                             : err == ELOOP ? ": a symlink loop"
                                                            : ": " + vutra::errnoText(err)));
                return;
            }
            if (!inside(*target, m_root)) {
                out.faults.push_back(path + ": a symlink that leads out of the folder (to " + *target + ")");
                return;
            }
            if (::stat(path.c_str(), &st) != 0) {
                out.faults.push_back(path + ": " + vutra::errnoText(errno));
                return;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            const FileId id{st.st_dev, st.st_ino};
            if (std::any_of(above.begin(), above.end(),
                            [&](const FileId& a) { return a.dev == id.dev && a.ino == id.ino; })) {
                out.faults.push_back(path + ": a symlink loop");
                return;
            }
            above.push_back(id);
            walk(rel, above, out);
            above.pop_back();
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            out.faults.push_back(path + ": neither a regular file nor a folder");
            return;
        }
        listFile(rel, path, st, out);
    }

    // A regular file: listed, or a fault.
    void listFile(const std::string& rel, const std::string& path, const struct stat& st,
                  ReleaseFolder& out) {
        const auto isFile = [&st](const FileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; };
        if (m_checks.key && isFile(*m_checks.key)) {
            out.faults.push_back(path + ": the signing key: it would be published with the update files");
            return;
        }
        if (!manifest::listablePath(rel)) {
            out.faults.push_back(path +
                                 ": a path a manifest cannot list (a backslash or a control character)");
            return;
        }
        const bool allowed = std::any_of(m_checks.allowed.begin(), m_checks.allowed.end(), isFile);
        std::string why;
        if (auto digested = digestFile(path, st, !allowed, why)) {
            if (!allowed && (digested->holdsKey || digested->listed == m_checks.keyBytes))
                out.privateKeys.push_back(path);
            out.files.emplace(rel, std::move(digested->listed));
        } else {
            out.faults.push_back(path + ": " + why);
        }
    }

    const std::string& m_folder;
    const std::string m_root;
    const FileChecks& m_checks;
};

}  // namespace

std::string joined(const std::string& folder, const std::string& rel) {
    if (folder.empty()) return rel;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

ReleaseFolder readReleaseFolder(const std::string& folder, const FileChecks& checks) {
    ReleaseFolder out;
    const auto root = realPath(folder);
    struct stat st {};
    if (!root || ::stat(root->c_str(), &st) != 0) {
        out.faults.push_back(folder + ": " + vutra::errnoText(errno));
        return out;
    }
    if (!S_ISDIR(st.st_mode)) {
        out.faults.push_back(folder + ": not a folder");
        return out;
    }
    std::vector<FileId> above{{st.st_dev, st.st_ino}};
    Walker(folder, *root, checks).walk("", above, out);
    return out;
}

}  // namespace vutra::seal
