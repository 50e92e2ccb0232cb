#include "platform/net/HttpResume.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/net/Curl.h"
#include "platform/net/PartRecord.h"

namespace vutra::net {

namespace {

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// A decimal count of at most 18 digits (so it fits), nothing else.
std::optional<int64_t> count(std::string_view v) {
    return decimalDigits<int64_t>(v, 18);
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
    return LibraryText(text).get();
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimmed(value);
    constexpr std::string_view kUnit = "bytes ";
    if (!startsWithIgnoringAsciiCase(value, kUnit)) return std::nullopt;
    value = trimmed(value.substr(kUnit.size()));
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = count(value.substr(0, dash));
    const auto last = count(value.substr(dash + 1, slash - dash - 1));
    const auto total = count(value.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
    value = trimmed(value);
    if (const auto delta = count(value)) {
        if (*delta <= 0) return std::nullopt;
        return std::chrono::seconds(std::min<int64_t>(*delta, 86400));
    }
    const std::string date(value);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when < 0) return std::nullopt;
    const time_t now = std::time(nullptr);
    if (when <= now) return std::nullopt;
    return std::chrono::seconds(std::min<int64_t>(when - now, 86400));
}

std::string addressDigest(const std::string& address) {
    const UrlHandle url = newUrl();
    CURLU* const u = url.get();
    if (!u || curl_url_set(u, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    const std::string scheme = asciiLowered(urlPart(u, CURLUPART_SCHEME));
    const std::string host = asciiLowered(urlPart(u, CURLUPART_HOST));
    const std::string port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string path = urlPart(u, CURLUPART_PATH);
    const std::string query = urlPart(u, CURLUPART_QUERY);
    if (!query.empty()) path += "?" + query;
    return sourceDigest(scheme, host, decimalDigits<int>(port).value_or(0), urlPart(u, CURLUPART_USER), path);
}

std::string ifRangeValidator(const std::string& etag, const std::string& modified) {
    // A weak ETag never matches in If-Range, so the date is the better question when there is one.
    std::string validator = !etag.empty() && (etag.rfind("W/", 0) != 0 || modified.empty()) ? etag : modified;
    // Stored data goes into a header line: one that would end the line, or cut it short, asks
    // nothing (the download starts over) rather than adding lines of its own.
    if (validator.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) validator.clear();
    return validator;
}

std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    if (!startsWithIgnoringAsciiCase(line, name)) return std::nullopt;
    return trimmed(line.substr(name.size() + 1));
}

}  // namespace vutra::net
