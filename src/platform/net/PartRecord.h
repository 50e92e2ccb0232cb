#pragma once
// What a resumable part holds data of, and the small record kept beside it: which remote file (as
// a digest only: the host and user may be deciphered credentials), what was known of that file,
// and how many bytes of the part are known to be on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vutra::net {

// What identifies the remote file a part holds data of.
struct PartSource {
    std::string digest;    // sourceDigest(...) of where the data comes from
    int64_t size = -1;     // the whole file's size, when known
    std::string modified;  // FTP: the MDTM value; HTTP: Last-Modified
    std::string etag;      // HTTP: the ETag
};

// SHA-256 (lower-case hex) of the scheme, host, port, user and path (for HTTP the path includes
// the query). The scheme and host count in lower case.
std::string sourceDigest(const std::string& scheme, const std::string& host, int port,
                         const std::string& user, const std::string& path);

// A saved record: the source, the count of bytes it vouches for, and when the part began.
struct PartRecord {
    PartSource source;
    uint64_t received = 0;
    // When the part began empty, in seconds since 1970-01-01 UTC: its data was asked for then or
    // later. -1 when unknown (records written before it was kept).
    int64_t created = -1;
};

// One JSON object on one line:
// {"version":1,"source":"<hex>","size":N,"modified":"...","etag":"...","created":N,"received":N}
// "created" is left out when unknown, and a record without it still reads.
std::string formatPartRecord(const PartRecord& record);
// Nothing when the text is not such a record (torn, another version, a value out of range, a
// control character in any field, escaped or not: a source that sent one is not resumed).
std::optional<PartRecord> parsePartRecord(std::string_view text);

}  // namespace vutra::net
