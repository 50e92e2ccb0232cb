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
#include <vector>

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

// Size and digest of the file at `path`, which must still be the file `expected` describes.
std::optional<manifest::Listed> digestFile(const std::string& path, const struct stat& expected,
                                           std::string& why) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = vutra::errnoText(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_ino != expected.st_ino || st.st_dev != expected.st_dev) {
        why = "it changed while it was read";
        return std::nullopt;
    }
    crypto::Sha256 sha;
    std::vector<char> buffer(1 << 20);
    manifest::Listed listed;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = vutra::errnoText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        if (!sha.update(buffer.data(), static_cast<size_t>(n))) {
            why = "its SHA-256 could not be computed";
            return std::nullopt;
        }
        listed.size += static_cast<uint64_t>(n);
    }
    listed.sha256 = sha.hexDigest();
    if (listed.sha256.empty()) {
        why = "its SHA-256 could not be computed";
        return std::nullopt;
    }
    return listed;
}

class Walker {
  public:
    Walker(const std::string& folder, std::string root, const std::optional<FileId>& key)
        : m_folder(folder), m_root(std::move(root)), m_key(key) {}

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
        if (m_key && st.st_dev == m_key->dev && st.st_ino == m_key->ino) {
            out.faults.push_back(path + ": the signing key: it would be published with the update files");
            return;
        }
        if (!manifest::listablePath(rel)) {
            out.faults.push_back(path +
                                 ": a path a manifest cannot list (a backslash or a control character)");
            return;
        }
        std::string why;
        if (auto listed = digestFile(path, st, why)) {
            out.files.emplace(rel, std::move(*listed));
        } else {
            out.faults.push_back(path + ": " + why);
        }
    }

    const std::string& m_folder;
    const std::string m_root;
    const std::optional<FileId> m_key;
};

}  // namespace

std::string joined(const std::string& folder, const std::string& rel) {
    if (folder.empty()) return rel;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

ReleaseFolder readReleaseFolder(const std::string& folder, const std::optional<FileId>& key) {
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
    Walker(folder, *root, key).walk("", above, out);
    return out;
}

}  // namespace vutra::seal
