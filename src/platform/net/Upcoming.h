#pragma once
// One file a job asks a client for, with what it must be: the request of a transfer, and what a
// client with several connections may begin to download ahead of its turn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vutra::net {

struct FileRequest {
    std::string remotePath;  // as the job names it (an FTP path, an HTTP address)
    std::string localPath;
    std::string sha256;            // the digest the file must have; empty: none
    std::optional<uint64_t> size;  // the size the file must have, when listed
};
// A file asked for after the one under way, which may be begun ahead.
using UpcomingFile = FileRequest;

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
