// The table of handles, the last-error code, and the calls that make, set up and close handles.

#include "platform/net/wininet/Handles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/net/NetText.h"

namespace vutra::wininet {

using namespace detail;
using net::hasLineBreakOrNul;

namespace {

thread_local uint32_t t_lastError = 0;
net::TransferOptions g_options;

std::map<HINTERNET, Object> g_handles;
HINTERNET g_nextHandle = 0;

// A host name, an IPv4 address or a bracketed IPv6 address.
bool isHostName(const std::string& s) {
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
        return s.find_first_not_of("0123456789abcdefABCDEF:.", 1) == s.size() - 1;
    }
    return !s.empty() && s.size() <= 253 && s.front() != '-' && s.front() != '.' &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
           });
}

// Keeps every character that may stand in a request target, query included; encodes the rest
// (blanks, controls, bytes over 127, '#', quotes and the like).
std::string encodeTarget(const std::string& object) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : object) {
        if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?%", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A connection's target: "name:port" names its own port; anything else that is not a plain name
// cannot resolve, which the send reports.
void setTarget(Connection& c, const std::string& host, uint32_t port) {
    c.host = host;
    c.port = port;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        c.host = host.substr(0, colon);
        const long p = decimalDigits<long>(digits, 5).value_or(0);
        if (p > 0 && p <= 65535) {
            c.port = static_cast<uint32_t>(p);
        } else {
            c.hostValid = false;
        }
    }
    c.hostValid = c.hostValid && isHostName(c.host);
}

}  // namespace

const net::TransferOptions& detail::transferOptions() {
    return g_options;
}

void setTransferOptions(const net::TransferOptions& options) {
    g_options = options;
}

namespace detail {

Found<Object> findAny(HINTERNET h) {
    const auto it = g_handles.find(h);
    if (it == g_handles.end()) return {nullptr, ERROR_INVALID_HANDLE};
    return {&it->second, 0};
}

HINTERNET store(Object object) {
    do {
        g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
    } while (g_handles.count(g_nextHandle));
    g_handles.emplace(g_nextHandle, std::move(object));
    return g_nextHandle;
}

bool erase(HINTERNET h) {
    return h > 0 && g_handles.erase(h) != 0;
}

bool failed(Code code) {
    t_lastError = code;
    return false;
}

HINTERNET failedHandle(Code code) {
    t_lastError = code;
    return 0;
}

Code addHeader(Request& r, const std::string& header, uint32_t length, uint32_t modifiers) {
    std::string line = header.substr(0, std::min<size_t>(length, header.size()));
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    if (hasLineBreakOrNul(line)) {
        // A caller's text would add a line of its own: refused, and the request cannot go out
        // without it.
        r.headerRefused = true;
        return ERROR_INTERNET_INVALID_URL;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || !isToken(line.substr(0, colon))) return ERROR_HTTP_INVALID_HEADER;
    RequestHeader h{line.substr(0, colon), line};
    // The library drops a header with nothing after the colon; "Name;" is its way to send it empty.
    if (trim(line.substr(colon + 1)).empty()) h.line = h.name + ";";
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
        const auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](const RequestHeader& x) {
            return equalsIgnoringAsciiCase(x.name, h.name);
        });
        if (it != r.headers.end()) {
            *it = h;
            return 0;
        }
    }
    r.headers.push_back(std::move(h));
    return 0;
}

}  // namespace detail

uint32_t GetLastError() {
    return t_lastError;
}
void SetLastError(uint32_t code) {
    t_lastError = code;
}

HINTERNET InternetOpen(const std::string& agent, uint32_t, const char*, const char*, uint32_t) {
    net::initCurl();
    if (hasLineBreakOrNul(agent)) return failedHandle(ERROR_INVALID_PARAMETER);
    return store(Session{agent});
}

HINTERNET InternetConnect(HINTERNET session, const std::string& host, uint32_t port, const char* userName,
                          const char* password, uint32_t service, uint32_t, uintptr_t) {
    const auto s = find<Session>(session);
    if (!s.object) return failedHandle(s.code);
    if (host.empty() || hasLineBreakOrNul(host)) return failedHandle(ERROR_INTERNET_INVALID_URL);
    if (service != INTERNET_SERVICE_HTTP || port == 0 || port > 65535)
        return failedHandle(ERROR_INVALID_PARAMETER);
    Connection c;
    setTarget(c, host, port);
    c.userName = userName ? userName : "";
    c.password = password ? password : "";
    if (hasLineBreakOrNul(c.userName) || hasLineBreakOrNul(c.password)) {
        return failedHandle(ERROR_INVALID_PARAMETER);
    }
    c.agent = s.object->agent;
    return store(std::move(c));
}

HINTERNET HttpOpenRequest(HINTERNET connect, const std::string& verb, const std::string& object,
                          const std::string& version, const char*, const char**, uint32_t flags, uintptr_t) {
    const auto c = find<Connection>(connect);
    if (!c.object) return failedHandle(c.code);
    if (hasLineBreakOrNul(object) || hasLineBreakOrNul(version))
        return failedHandle(ERROR_INTERNET_INVALID_URL);
    const std::string method = verb.empty() ? "GET" : verb;
    if (!isToken(method)) return failedHandle(ERROR_INVALID_PARAMETER);
    Request r;
    r.connection = *c.object;
    r.agent = c.object->agent;
    r.verb = method;
    r.target = object.empty() ? "/" : encodeTarget(object);
    if (r.target.front() != '/') r.target.insert(r.target.begin(), '/');
    r.secure = flags & INTERNET_FLAG_SECURE;
    r.http10 = version.empty() || version == "HTTP/1.0";
    return store(std::move(r));
}

bool HttpAddRequestHeaders(HINTERNET request, const std::string& header, uint32_t length,
                           uint32_t modifiers) {
    const auto r = find<Request>(request);
    if (!r.object) return failed(r.code);
    const Code code = addHeader(*r.object, header, length, modifiers);
    return code ? failed(code) : true;
}

bool InternetSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
    const auto found = find<Request>(handle);
    if (!found.object) return failed(found.code);
    Request& r = *found.object;
    if (!buffer) return failed(ERROR_INVALID_PARAMETER);
    const auto number = [&](uint32_t& into) {
        if (length < 4) return failed(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(&into, buffer, 4);
        return true;
    };
    // A text option's length counts its NUL.
    const auto text = [&](std::string& into) {
        const char* p = static_cast<const char*>(buffer);
        into.assign(p, strnlen(p, length));
        if (!hasLineBreakOrNul(into)) return true;
        into.clear();
        return failed(ERROR_INVALID_PARAMETER);
    };
    uint32_t ignored = 0;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            return number(r.connectTimeoutMs);
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            return number(r.receiveTimeoutMs);
        case INTERNET_OPTION_SEND_TIMEOUT:
            return number(ignored);  // the stall bound covers sending
        case INTERNET_OPTION_USERNAME:
            return text(r.challengeUser);
        case INTERNET_OPTION_PASSWORD:
            return text(r.challengePassword);
        case INTERNET_OPTION_PROXY_USERNAME:
            return text(r.proxyUser);
        case INTERNET_OPTION_PROXY_PASSWORD:
            return text(r.proxyPassword);
        default:
            return failed(ERROR_INTERNET_INVALID_OPTION);
    }
}

bool InternetQueryOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t* length) {
    if (const auto any = findAny(handle); !any.object) return failed(any.code);
    if (option != INTERNET_OPTION_VERSION) return failed(ERROR_INTERNET_INVALID_OPTION);
    if (!buffer || !length || *length < sizeof(INTERNET_VERSION_INFO)) {
        if (length) *length = sizeof(INTERNET_VERSION_INFO);
        return failed(ERROR_INSUFFICIENT_BUFFER);
    }
    // The layer's version is the version of the library that does the work.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    INTERNET_VERSION_INFO info{(v->version_num >> 16) & 0xFF, (v->version_num >> 8) & 0xFF};
    std::memcpy(buffer, &info, sizeof info);
    *length = sizeof info;
    return true;
}

bool InternetCloseHandle(HINTERNET handle) {
    return erase(handle) ? true : failed(ERROR_INVALID_HANDLE);
}

}  // namespace vutra::wininet
