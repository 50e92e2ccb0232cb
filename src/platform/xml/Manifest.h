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

// The state file: <manifest_state><manifest address="..." version="N"/>...</manifest_state>, one
// element for each manifest address (the job and its folder). The highest version accepted
// before for `address`; 0 when the file is missing, torn, or does not read, or lists none for it.
uint64_t lastAcceptedVersion(const std::string& statePath, const std::string& address);

// The text of the state file with `address` set to `version` and every other address kept as it
// was read (none from a file that does not read). The caller saves it.
std::string stateWithVersion(const std::string& statePath, const std::string& address, uint64_t version);

}  // namespace vutra::manifest
