#pragma once
// File search, delete and sleep as the program's helpers expect them of the platform.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs/Result.h"

namespace vutra::fs {

// What a search reports of its first match.
struct FindData {
    std::string name;       // the matching entry's own name
    bool isFolder = false;  // the folder attribute
};

// Searches like the Windows file search: a path ending in '/' finds nothing; trailing spaces and
// dots of the last component are ignored; '*' and '?' in the last component match entries of that
// folder, the first in name order deciding; the empty path finds nothing.
std::optional<FindData> findFirst(const std::string& path);

// Deletes one file; a folder is not a file and stays. False when nothing was deleted.
bool deleteFile(const std::string& path);

void sleepMilliseconds(int milliseconds);

// Looks at a file's status before anything of it is read; a failure refuses the file.
using FileVetting = std::function<Status(const struct stat&)>;

// The whole content of a regular file of at most `limit` bytes. Opening never waits (a FIFO
// would); the size is checked before reading and again while reading, so a file that grows
// meanwhile is bounded too. `vet`'s failure is returned as it is; any other failure says "cannot
// read "PATH": REASON", with the errno as its number: EISDIR for a folder, EINVAL for any other
// kind of file, EFBIG past the limit.
Result<std::string> readRegularFile(const std::string& path, uint64_t limit = UINT64_MAX,
                                    const FileVetting& vet = {});

// Why a settings file, or a folder or file that code is loaded from, cannot be trusted; empty when
// it can. As ssh judges its own files: it must be owned by root or the running user, writable by
// nobody else (not by every user, and by its group only when that is the owner's private group:
// a group named as the owner, with no other member). Symlinks are followed; a path that cannot be
// examined gives the system's reason.
std::string whyNotTrusted(const std::string& path);
std::string whyNotTrusted(const struct stat& st);

// The folder of the running executable, ending in '/'; empty when it cannot be known (no /proc).
// Nothing is then taken from "the program's folder": the working folder is not a stand-in.
const std::string& programFolder();

// /usr/bin/ and /usr/local/bin/: folders shared by every program, where a file beside vutra is
// nobody's in particular, so no settings or code is taken from there.
bool isSystemProgramFolder(const std::string& folder);

// Where late-bound components are by default: components/ in the program's folder when that
// exists (a build tree) and the folder is not a system one, else ../lib/vutra/components/ from it
// (an installed prefix). Ends in '/'; empty when the program's folder is unknown.
std::string defaultComponentsFolder(const std::string& programFolder);

}  // namespace vutra::fs
