#pragma once
// The maker's signed list of a release: every file a job may fetch from a folder, with its size
// and SHA-256, a version that only grows and an expiry. It lies in the folder beside its detached
// Ed25519 signature; the job accepts it only with a good signature by one of the maker's keys,
// before its expiry, and never older than the last one accepted here (kept in a small state file
// of the data folder).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Ed25519.h"
#include "platform/fs/Result.h"

namespace vutra::manifest {

inline constexpr const char* kManifestName = "vutra-manifest.xml";
inline constexpr const char* kSignatureName = "vutra-manifest.xml.sig";
inline constexpr const char* kStateFileName = "vutra-manifest-state.xml";  // in the data folder
inline constexpr uint64_t kMaxManifestBytes = 16u << 20;
inline constexpr uint64_t kMaxSignatureBytes = 1024;
inline constexpr uint64_t kMaxVersion = (uint64_t{1} << 63) - 1;

struct Listed {
    uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
    bool operator==(const Listed&) const = default;
};

struct Manifest {
    uint64_t version = 0;                 // 1 to kMaxVersion
    int64_t expires = 0;                  // UTC, seconds since the epoch
    std::map<std::string, Listed> files;  // by path, byte for byte after XML decoding
    bool operator==(const Manifest&) const = default;
};

// Whether a manifest may list `path`: relative (no leading '/'), with no empty, "." or ".."
// segment, no '\' and no control character. A path that is not listable is refused in a manifest.
bool listablePath(std::string_view path);

// The manifest that `bytes` are, or what is wrong with them (a clause fit to follow "the update
// manifest is not valid: "). Entities and DTDs are never expanded.
Result<Manifest> parseManifest(std::string_view bytes);

// The text of `m`, as the maker's tool writes it; parseManifest reads it back equal.
std::string manifestText(const Manifest& m);

// `t` as "YYYY-MM-DDTHH:MM:SSZ".
std::string utcText(int64_t t);

// The first steps of acceptManifest alone, with the same failures: both sizes within the limits
// and a signature by one of `keys` over the exact bytes. A job that sees this fail fetches both
// files once more (a maker may be publishing a new pair) before it refuses the manifest.
Status verifyManifestSignature(std::string_view bytes, std::string_view signatureFile,
                               const std::vector<crypto::Ed25519Key>& keys);

// The whole acceptance of a fetched manifest and its signature file, in this order: sizes within
// the limits, a signature by one of `keys` over the exact bytes, a valid manifest, `expires` later
// than `now`, `version` not lower than `lastAccepted`. The failure is the reason, a sentence fit
// for the one `vutra:` line and the job's error texts.
Result<Manifest> acceptManifest(std::string_view bytes, std::string_view signatureFile,
                                const std::vector<crypto::Ed25519Key>& keys, int64_t now,
                                uint64_t lastAccepted);

// The version floor of each job ("ftp", "http"): the highest version it accepted here before.
using Floors = std::map<std::string, uint64_t>;

// The state file as read. It is <manifest-state><job name="ftp" version="N"/>...</manifest-state>;
// the earlier form, one <manifest address="ftp:<folder>" version="N"/> for each folder under
// <manifest_state>, reads as each job's highest version among its addresses. A missing file
// reads as no floors.
struct StateRead {
    Floors floors;
    // Why the file is not used, fit to follow its quoted path: "is owned by uid N", "is writable by
    // group or others", "is a symbolic link", "is not a regular file", "does not read back". A
    // floor that anyone could lower or raise is no floor: the job then downloads nothing.
    std::string untrusted;
    // The data folder's file system keeps no modes, so the mode check was skipped.
    bool modesUnkept = false;
};
StateRead readStateFile(const std::string& statePath);

// The text of the state file holding `floors`, in the current form. The caller saves it.
std::string stateText(const Floors& floors);

}  // namespace vutra::manifest
