#include "platform/fs/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs/Result.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/UniqueFd.h"

namespace vutra::fs {
namespace {

// The user and group databases through getpwuid_r and getgrgid_r, so that no other thread's
// lookup overwrites an answer while it is read.
std::optional<std::string> userName(uid_t uid) {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) return std::nullopt;
    return std::string(entry.pw_name);
}

struct GroupEntry {
    std::string name;
    std::vector<std::string> members;
};

std::optional<GroupEntry> groupEntry(gid_t gid) {
    std::vector<char> buffer(1024);
    group entry{};
    group* found = nullptr;
    int rc = 0;
    while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) return std::nullopt;
    GroupEntry out{entry.gr_name, {}};
    for (char** member = entry.gr_mem; member && *member; ++member) out.members.emplace_back(*member);
    return out;
}

bool hasWildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

// Only '*' and '?' are wildcards of the search; everything else matches itself.
std::string literalPattern(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::optional<FindData> statEntry(const std::string& full, const std::string& name) {
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return std::nullopt;
    return FindData{name, S_ISDIR(st.st_mode)};
}

}  // namespace

std::optional<FindData> findFirst(const std::string& path) {
    if (path.empty() || path.back() == '/' || jobFileBarred(path)) return std::nullopt;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last != "." && last != "..") {
        // The Windows search ignores trailing blanks and dots of the last component.
        while (!last.empty() && (last.back() == ' ' || last.back() == '.')) last.pop_back();
        if (last.empty()) return std::nullopt;
    }
    if (!hasWildcard(last)) return statEntry(folder + last, last);

    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                  ::closedir);
    if (!dir) return std::nullopt;
    const std::string pattern = literalPattern(last);
    std::vector<std::string> matches;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) matches.push_back(name);
    }
    std::sort(matches.begin(), matches.end());
    for (const auto& name : matches) {
        if (auto found = statEntry(folder + name, name)) return found;
    }
    return std::nullopt;
}

bool deleteFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || jobFileBarred(path) || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlink(path.c_str()) == 0;
}

Result<std::string> readRegularFile(const std::string& path, uint64_t limit, const FileVetting& vet) {
    const auto failed = [&path](int err) {
        return Failure{"cannot read \"" + path + "\": " + vutra::errnoText(err), err};
    };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (vet) {
        if (Status fit = vet(st); !fit) return fit.failure();
    }
    if (static_cast<uint64_t>(st.st_size) > limit) return failed(EFBIG);
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (text.size() + static_cast<uint64_t>(n) > limit) return failed(EFBIG);
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

void sleepMilliseconds(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const std::string& programFolder() {
    static const std::string folder = [] {
        std::string buf(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        if (n <= 0) return std::string();
        buf.resize(static_cast<size_t>(n));
        return buf.substr(0, buf.rfind('/') + 1);
    }();
    return folder;
}

std::string whyNotTrusted(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        const std::optional<std::string> owner = userName(st.st_uid);
        return "owned by " + (owner ? "user " + *owner : "user id " + std::to_string(st.st_uid)) +
               ", neither root nor the running user";
    }
    if (st.st_mode & S_IWOTH) return "writable by every user";
    if (st.st_mode & S_IWGRP) {
        const std::string ownerName = userName(st.st_uid).value_or("");
        const std::optional<GroupEntry> g = groupEntry(st.st_gid);
        bool privateGroup = g && !ownerName.empty() && ownerName == g->name;
        for (size_t i = 0; privateGroup && i < g->members.size(); ++i) {
            if (ownerName != g->members[i]) privateGroup = false;
        }
        if (!privateGroup) {
            return "writable by the group " + (g ? g->name : "id " + std::to_string(st.st_gid)) +
                   ", not the owner's own";
        }
    }
    return {};
}

std::string whyNotTrusted(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return vutra::errnoText(errno);
    return whyNotTrusted(st);
}

bool isSystemProgramFolder(const std::string& folder) {
    return folder == "/usr/bin/" || folder == "/usr/local/bin/";
}

std::string defaultComponentsFolder(const std::string& programFolder) {
    if (programFolder.empty()) return {};
    std::string beside = programFolder + "components/";
    struct stat st {};
    if (!isSystemProgramFolder(programFolder) && ::stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return beside;
    // Lexically shortened, so that messages name /usr/lib/... rather than /usr/bin/../lib/...
    std::string installed =
        std::filesystem::path(programFolder + "../lib/vutra/components/").lexically_normal();
    if (installed.empty() || installed.back() != '/') installed += '/';
    return installed;
}

}  // namespace vutra::fs
