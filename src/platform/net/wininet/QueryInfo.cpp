// What an answer, or the request as sent, says: the values HttpQueryInfo gives.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/AsciiCase.h"
#include "platform/net/wininet/Handles.h"

namespace vutra::wininet {

using namespace detail;

namespace {

std::optional<std::string> headerValue(const std::vector<Header>& headers, const std::string& name,
                                       uint32_t index) {
    for (const auto& h : headers) {
        if (equalsIgnoringAsciiCase(h.name, name) && index-- == 0) return h.value;
    }
    return std::nullopt;
}

std::vector<Header> parseBlock(const std::string& block, std::string& firstLine) {
    std::vector<Header> out;
    size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            firstLine = line;
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            out.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
        }
    }
    return out;
}

// The levels that are one header's value; the request as sent answers only some of them.
struct NamedHeader {
    uint32_t level;
    const char* name;
    bool ofRequestToo;
};
constexpr NamedHeader kNamedHeaders[] = {
    {HTTP_QUERY_CONTENT_TYPE, "Content-Type", true},    {HTTP_QUERY_CONTENT_LENGTH, "Content-Length", true},
    {HTTP_QUERY_LAST_MODIFIED, "Last-Modified", false}, {HTTP_QUERY_PRAGMA, "Pragma", true},
    {HTTP_QUERY_FORWARDED, "Forwarded", false},         {HTTP_QUERY_SERVER, "Server", false},
    {HTTP_QUERY_USER_AGENT, "User-Agent", true},
};

const NamedHeader* namedHeader(uint32_t what, bool ofRequest) {
    for (const NamedHeader& h : kNamedHeaders) {
        if (h.level == what && (h.ofRequestToo || !ofRequest)) return &h;
    }
    return nullptr;
}

std::optional<std::string> requestValue(const Exchange& x, uint32_t what, uint32_t index) {
    std::string requestLine;
    const auto headers = parseBlock(x.sentHeaders, requestLine);
    if (const NamedHeader* h = namedHeader(what, true)) return headerValue(headers, h->name, index);
    if (what == HTTP_QUERY_RAW_HEADERS_CRLF) return x.sentHeaders;
    if (what == HTTP_QUERY_REQUEST_METHOD) return requestLine.substr(0, requestLine.find(' '));
    return std::nullopt;
}

std::optional<std::string> answerValue(const Answer& a, uint32_t what, uint32_t index) {
    if (const NamedHeader* h = namedHeader(what, false)) return headerValue(a.headers, h->name, index);
    const std::string& sl = a.statusLine;
    const auto sp1 = sl.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : sl.find(' ', sp1 + 1);
    switch (what) {
        case HTTP_QUERY_VERSION:
            return sl.substr(0, sp1);
        case HTTP_QUERY_STATUS_CODE:
            return std::to_string(a.status);
        case HTTP_QUERY_STATUS_TEXT:
            return sp2 == std::string::npos ? std::string() : sl.substr(sp2 + 1);
        case HTTP_QUERY_RAW_HEADERS_CRLF:
            return a.rawCrLf;
        case HTTP_QUERY_RAW_HEADERS: {
            std::string raw = a.statusLine + '\0';
            for (const auto& h : a.headers) raw += h.name + ": " + h.value + '\0';
            return raw;
        }
        case HTTP_QUERY_REQUEST_METHOD:
            return std::string();  // a request value; the answer has none
        default:
            return std::nullopt;
    }
}

std::optional<std::string> queryValue(const Request& r, uint32_t level, uint32_t index) {
    const uint32_t what = level & 0xFFFF;
    if (level & HTTP_QUERY_FLAG_REQUEST_HEADERS) return requestValue(*r.exchange, what, index);
    return answerValue(r.exchange->answer, what, index);
}

// The value into the caller's buffer, as a number or as text with its NUL.
Code copyOut(const std::string& value, bool asNumber, void* buffer, uint32_t* length) {
    if (asNumber) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0') return ERROR_HTTP_INVALID_HEADER;
        if (!buffer || *length < 4) {
            *length = 4;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        const uint32_t number = static_cast<uint32_t>(n);
        std::memcpy(buffer, &number, 4);
        *length = 4;
        return 0;
    }
    if (!buffer || value.size() + 1 > *length) {
        *length = static_cast<uint32_t>(value.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *length = static_cast<uint32_t>(value.size());
    return 0;
}

}  // namespace

bool HttpQueryInfo(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length, uint32_t* index) {
    const auto r = find<Request>(request);
    if (!r.object) return failed(r.code);
    if (!r.object->sent) return failed(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (!length) return failed(ERROR_INVALID_PARAMETER);
    const auto value = queryValue(*r.object, infoLevel & ~HTTP_QUERY_FLAG_NUMBER, index ? *index : 0);
    if (!value) return failed(ERROR_HTTP_HEADER_NOT_FOUND);
    if (const Code code = copyOut(*value, infoLevel & HTTP_QUERY_FLAG_NUMBER, buffer, length))
        return failed(code);
    if (index) ++*index;
    return true;
}

}  // namespace vutra::wininet
