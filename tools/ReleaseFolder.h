#pragma once
// What a release folder holds, as the update server will serve it: every regular file under it by
// its path relative to the folder, with its size and SHA-256. `vutra-seal sign` lists it and
// `vutra-seal verify` compares it with a manifest.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/xml/Manifest.h"

namespace vutra::seal {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// What each file of the folder is checked against, beyond its path.
struct FileChecks {
    std::optional<FileId> key;                 // the signing key's file: a fault under any name
    std::optional<manifest::Listed> keyBytes;  // its size and digest: a copy of it holds the key
    std::vector<FileId> allowed;               // files named by --allow: not searched for keys
};

struct ReleaseFolder {
    std::map<std::string, manifest::Listed> files;  // by path, '/' between segments
    // The files (as `joined` shows them) holding private key material: a complete PEM block whose
    // label ends in "PRIVATE KEY", a DER private key of at most 64 KiB spanning the whole file, or
    // the signing key's bytes. Published, they would hand out a key.
    std::vector<std::string> privateKeys;
    // One line each, "<path>: <what is wrong>": a symlink that leads out of the folder or
    // nowhere, a loop, something that is neither a file nor a folder, a path no manifest may
    // list, the key file itself, a file that cannot be read or that changed while it was read. Sign
    // refuses on any.
    std::vector<std::string> faults;
};

// The folder's path as given, with one '/' before `rel` (for messages).
std::string joined(const std::string& folder, const std::string& rel);

// Walks `folder`. The two manifest files are left out, in it and in the folders under it (one
// tree may hold the folders of both jobs, each signed for itself). Symlinks are followed as a
// server follows them, but only while they stay inside the folder.
ReleaseFolder readReleaseFolder(const std::string& folder, const FileChecks& checks);

}  // namespace vutra::seal
