// The HTTP header readers that decide whether a download continues, over any header line: the
// value of a named header, Content-Range, Retry-After, the If-Range validator and the address
// digest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/HttpResume.h"

namespace vn = vutra::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    for (const std::string_view name : {"Content-Range", "Retry-After", "ETag", "Last-Modified"}) {
        const auto value = vn::headerValue(line, name);
        if (!value) continue;
        if (!value->empty() && (value->front() == ' ' || value->back() == ' ')) __builtin_trap();
    }
    if (const auto range = vn::parseContentRange(line)) {
        if (range->first < 0 || range->first > range->last || range->last >= range->total) __builtin_trap();
    }
    if (const auto wait = vn::parseRetryAfter(line)) {
        if (*wait <= std::chrono::seconds(0) || *wait > std::chrono::seconds(86400)) __builtin_trap();
    }
    // A validator is the ETag when there is one, else the date.
    const size_t cut = line.find('\0');
    const std::string etag(line.substr(0, cut));
    const std::string modified(cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1));
    (void)vn::ifRangeValidator(etag, modified);
    const std::string digest = vn::addressDigest(std::string(line));
    if (!digest.empty() && digest.size() != 64) __builtin_trap();
    return 0;
}
