#pragma once
// A file a job will ask a client for soon, with what it must be: what a client with several
// connections may begin to download ahead of its turn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vutra::net {

struct UpcomingFile {
    std::string remotePath;  // as the job will name it (an FTP path, an HTTP address)
    std::string localPath;
    std::string sha256;            // the digest the file must have; empty: none
    std::optional<uint64_t> size;  // the size the file must have, when listed
};

// At most this many files begun ahead, finished or not, per connection: enough to keep every
// connection busy, and a bound on the parts and their savers held open at once.
constexpr int kAheadPerConnection = 4;

// The files a client with `connections` keeps begun ahead at once, and a job names to it.
constexpr size_t aheadWindow(int connections) {
    return static_cast<size_t>(kAheadPerConnection) * static_cast<size_t>(connections > 1 ? connections : 1);
}

// A file left for its turn alone: something at its local path may already have its digest, which
// only the turn checks (reading it here would hold up the transfers under way).
bool leftForItsTurn(const UpcomingFile& f);

}  // namespace vutra::net
