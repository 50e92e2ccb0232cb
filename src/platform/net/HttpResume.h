#pragma once
// What the HTTP client and the Internet layer's URL download share about continuing a download:
// the headers that ask for the rest of a file and the answers that may carry it (which failures are
// worth another try is in Transient.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vutra::net {

// A Content-Range of "bytes FIRST-LAST/TOTAL"; nothing else (an unknown total, "*", included)
// is one a resumed download can check.
struct ContentRange {
    int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// Retry-After as delta-seconds or an HTTP date; nothing when it is neither or not in the future.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// The part-store digest of an http or https address as given (scheme, host, port, user, path
// with its query); empty when it does not parse.
std::string addressDigest(const std::string& address);

// What identifies the data already kept, for an If-Range header: the ETag, else the
// Last-Modified date; empty when the server gave neither, or the one chosen holds CR, LF or NUL
// (then nothing is resumed).
std::string ifRangeValidator(const std::string& etag, const std::string& modified);

// The header name's value when `line` is "Name: value" (any case), trimmed; else nothing.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name);

}  // namespace vutra::net
