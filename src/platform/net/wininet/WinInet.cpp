#include "platform/net/wininet/WinInet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/fs/Exit.h"
#include "platform/settings/Settings.h"

namespace vutra::wininet {
namespace {

constexpr long kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = 60000;

thread_local uint32_t t_lastError = 0;

struct Header {
    std::string name, value;
};

// A header line the caller added, sent exactly as written.
struct RequestHeader {
    std::string name, line;
};

struct Session {
    std::string agent;
};

struct Connection {
    std::string host;  // name only
    uint32_t port = 0;
    bool hostValid = true;  // false: the send fails as a name that does not resolve
    std::string userName, password;
    std::string agent;  // the session's, sent as User-Agent
};

struct Answer {
    std::string statusLine;       // "HTTP/1.1 200 OK"
    std::vector<Header> headers;  // in the order received
    std::string rawCrLf;          // status line and headers, CR LF each, then a blank line
    std::string body;
    size_t readPos = 0;
    long status = 0;
};

struct Request {
    Connection connection;
    std::string agent;
    std::string verb, target;
    bool secure = false;
    bool http10 = true;
    std::vector<RequestHeader> headers;
    uint32_t connectTimeoutMs = kDefaultTimeoutMs;
    uint32_t receiveTimeoutMs = kDefaultTimeoutMs;
    std::string challengeUser, challengePassword, proxyUser, proxyPassword;
    bool sent = false;
    std::string sentHeaders;  // the request's header block exactly as it went out
    Answer answer;
};

using Object = std::variant<Session, Connection, Request>;
std::map<HINTERNET, Object> g_handles;
HINTERNET g_nextHandle = 0;

template <class T>
T* lookup(HINTERNET h) {
    const auto it = g_handles.find(h);
    if (it == g_handles.end()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    T* obj = std::get_if<T>(&it->second);
    if (!obj) t_lastError = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    return obj;
}

HINTERNET store(Object obj) {
    do {
        g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
    } while (g_handles.count(g_nextHandle));
    g_handles.emplace(g_nextHandle, std::move(obj));
    return g_nextHandle;
}

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool isToken(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    });
}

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

void ensureGlobalInit() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

// Trusted authorities: the system's, plus the configured extra file.
void setTrust(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& caFile = settings().caFile;
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
}

uint32_t errorFromCurl(CURLcode rc, CURL* curl, const char* detail) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_SSL_CONNECT_ERROR:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
            if (verify == 9 || verify == 10)
                return ERROR_INTERNET_SEC_CERT_DATE_INVALID;  // not yet / no longer valid
            // The library checks the name itself after the chain and says so only in its text.
            if (verify == 62 || std::strstr(detail, "subject name") || std::strstr(detail, "host name")) {
                return ERROR_INTERNET_SEC_CERT_CN_INVALID;
            }
            return ERROR_INTERNET_INVALID_CA;
        }
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// ---- the send ----

struct Transfer {
    Answer* answer;
    std::string* sentHeaders;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string line(data, size * n);
    Answer& a = *t->answer;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a redirect or an interim 1xx): only the last one counts.
        a.headers.clear();
        a.statusLine = trim(line);
        a.rawCrLf = a.statusLine + "\r\n";
        a.body.clear();
        return size * n;
    }
    const std::string text = trim(line);
    if (text.empty()) {
        a.rawCrLf += "\r\n";
        return size * n;
    }
    a.rawCrLf += text + "\r\n";
    const auto colon = text.find(':');
    if (colon != std::string::npos)
        a.headers.push_back({text.substr(0, colon), trim(text.substr(colon + 1))});
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->answer->body.append(data, size * n);
    return size * n;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type == CURLINFO_HEADER_OUT) *static_cast<Transfer*>(user)->sentHeaders = std::string(data, size);
    return 0;
}

// The schemes the last answer offered in WWW-Authenticate.
long offeredAuth(const Answer& a, const char* headerName) {
    long auth = 0;
    for (const auto& h : a.headers) {
        if (!equalsNoCase(h.name, headerName)) continue;
        std::string scheme = h.value.substr(0, h.value.find(' '));
        if (equalsNoCase(scheme, "Basic")) auth |= CURLAUTH_BASIC;
        if (equalsNoCase(scheme, "Digest")) auth |= CURLAUTH_DIGEST;
    }
    return auth;
}

bool perform(Request& r, const void* body, uint32_t bodyLength) {
    if (!r.connection.hostValid) {
        t_lastError = ERROR_INTERNET_NAME_NOT_RESOLVED;
        return false;
    }
    ensureGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        t_lastError = ERROR_INTERNET_INTERNAL_ERROR;
        return false;
    }
    const Answer previous = std::move(r.answer);
    r.answer = Answer{};
    r.sentHeaders.clear();
    Transfer t{&r.answer, &r.sentHeaders};

    const std::string url = std::string(r.secure ? "https://" : "http://") + r.connection.host + ":" +
                            std::to_string(r.connection.port) + r.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, r.secure ? "https" : "http");
    // Redirects are followed, never from https down to http.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, r.secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, r.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    setTrust(curl);

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeoutMs));
    // A receive time-out: the transfer fails when no byte moves for that long.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((r.receiveTimeoutMs + 999) / 1000)));

    if (r.verb == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (r.verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? bodyLength : 0));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body ? static_cast<const char*>(body) : "");
    }

    curl_slist* list = nullptr;
    list = curl_slist_append(list, ("User-Agent: " + r.agent).c_str());
    bool hasAccept = false;
    for (const auto& h : r.headers) {
        list = curl_slist_append(list, h.line.c_str());
        hasAccept = hasAccept || equalsNoCase(h.name, "Accept");
    }
    if (!hasAccept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    // Credentials answer a challenge: preemptively when the last answer on this handle asked for
    // them in a scheme we speak, else only after the server asks.
    std::string user = r.connection.userName, password = r.connection.password;
    if (!r.challengeUser.empty() || !r.challengePassword.empty()) {
        user = r.challengeUser;
        password = r.challengePassword;
    }
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        const long offered = previous.status == 401 ? offeredAuth(previous, "WWW-Authenticate") : 0;
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, offered & CURLAUTH_BASIC ? CURLAUTH_BASIC : CURLAUTH_ANY);
    }
    if (!r.proxyUser.empty() || !r.proxyPassword.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, r.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, r.proxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);

    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.answer.status);
    const uint32_t code = rc == CURLE_OK ? 0 : errorFromCurl(rc, curl, detail);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    r.sent = rc == CURLE_OK;
    if (!r.sent) {
        r.answer = Answer{};
        t_lastError = code;
        return false;
    }
    return true;
}

// ---- query info ----

std::optional<std::string> headerValue(const std::vector<Header>& headers, const std::string& name,
                                       uint32_t index) {
    for (const auto& h : headers) {
        if (equalsNoCase(h.name, name) && index-- == 0) return h.value;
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

std::optional<std::string> queryValue(const Request& r, uint32_t level, uint32_t index) {
    const bool ofRequest = level & HTTP_QUERY_FLAG_REQUEST_HEADERS;
    const uint32_t what = level & 0xFFFF;
    if (ofRequest) {
        std::string requestLine;
        const auto headers = parseBlock(r.sentHeaders, requestLine);
        switch (what) {
            case HTTP_QUERY_RAW_HEADERS_CRLF:
                return r.sentHeaders;
            case HTTP_QUERY_REQUEST_METHOD:
                return requestLine.substr(0, requestLine.find(' '));
            case HTTP_QUERY_PRAGMA:
                return headerValue(headers, "Pragma", index);
            case HTTP_QUERY_USER_AGENT:
                return headerValue(headers, "User-Agent", index);
            case HTTP_QUERY_CONTENT_TYPE:
                return headerValue(headers, "Content-Type", index);
            case HTTP_QUERY_CONTENT_LENGTH:
                return headerValue(headers, "Content-Length", index);
            default:
                return std::nullopt;
        }
    }
    const Answer& a = r.answer;
    const std::string& sl = a.statusLine;
    const auto sp1 = sl.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : sl.find(' ', sp1 + 1);
    switch (what) {
        case HTTP_QUERY_CONTENT_TYPE:
            return headerValue(a.headers, "Content-Type", index);
        case HTTP_QUERY_CONTENT_LENGTH:
            return headerValue(a.headers, "Content-Length", index);
        case HTTP_QUERY_LAST_MODIFIED:
            return headerValue(a.headers, "Last-Modified", index);
        case HTTP_QUERY_PRAGMA:
            return headerValue(a.headers, "Pragma", index);
        case HTTP_QUERY_FORWARDED:
            return headerValue(a.headers, "Forwarded", index);
        case HTTP_QUERY_SERVER:
            return headerValue(a.headers, "Server", index);
        case HTTP_QUERY_USER_AGENT:
            return headerValue(a.headers, "User-Agent", index);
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

// ---- connection state ----

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

uint32_t GetLastError() {
    return t_lastError;
}
void SetLastError(uint32_t code) {
    t_lastError = code;
}

HINTERNET InternetOpen(const std::string& agent, uint32_t, const char*, const char*, uint32_t) {
    ensureGlobalInit();
    if (hasLineBreakOrNul(agent)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    return store(Session{agent});
}

HINTERNET InternetConnect(HINTERNET session, const std::string& host, uint32_t port, const char* userName,
                          const char* password, uint32_t service, uint32_t, uintptr_t) {
    if (!lookup<Session>(session)) return 0;
    if (service != INTERNET_SERVICE_HTTP || host.empty() || hasLineBreakOrNul(host) || port == 0 ||
        port > 65535) {
        t_lastError =
            host.empty() || hasLineBreakOrNul(host) ? ERROR_INTERNET_INVALID_URL : ERROR_INVALID_PARAMETER;
        return 0;
    }
    Connection c;
    c.host = host;
    c.port = port;
    // "name:port" names its own port; anything else that is not a plain name cannot resolve.
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        c.host = host.substr(0, colon);
        const bool numeric = !digits.empty() && digits.size() <= 5 &&
                             digits.find_first_not_of("0123456789") == std::string::npos;
        const long p = numeric ? std::strtol(digits.c_str(), nullptr, 10) : 0;
        if (p > 0 && p <= 65535) {
            c.port = static_cast<uint32_t>(p);
        } else {
            c.hostValid = false;
        }
    }
    c.hostValid = c.hostValid && isHostName(c.host);
    c.userName = userName ? userName : "";
    c.password = password ? password : "";
    if (hasLineBreakOrNul(c.userName) || hasLineBreakOrNul(c.password)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    c.agent = lookup<Session>(session)->agent;
    return store(std::move(c));
}

HINTERNET HttpOpenRequest(HINTERNET connect, const std::string& verb, const std::string& object,
                          const std::string& version, const char*, const char**, uint32_t flags, uintptr_t) {
    const auto* c = lookup<Connection>(connect);
    if (!c) return 0;
    if (hasLineBreakOrNul(object) || hasLineBreakOrNul(version)) {
        t_lastError = ERROR_INTERNET_INVALID_URL;
        return 0;
    }
    const std::string method = verb.empty() ? "GET" : verb;
    if (!isToken(method)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    Request r;
    r.connection = *c;
    r.agent = c->agent;
    r.verb = method;
    r.target = object.empty() ? "/" : encodeTarget(object);
    if (r.target.front() != '/') r.target.insert(r.target.begin(), '/');
    r.secure = flags & INTERNET_FLAG_SECURE;
    r.http10 = version.empty() || version == "HTTP/1.0";
    return store(std::move(r));
}

bool HttpAddRequestHeaders(HINTERNET request, const std::string& header, uint32_t length,
                           uint32_t modifiers) {
    auto* r = lookup<Request>(request);
    if (!r) return false;
    std::string line = header.substr(0, std::min<size_t>(length, header.size()));
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    const auto colon = line.find(':');
    if (hasLineBreakOrNul(line) || colon == std::string::npos || !isToken(line.substr(0, colon))) {
        t_lastError = ERROR_HTTP_INVALID_HEADER;
        return false;
    }
    RequestHeader h{line.substr(0, colon), line};
    // The library drops a header with nothing after the colon; "Name;" is its way to send it empty.
    if (trim(line.substr(colon + 1)).empty()) h.line = h.name + ";";
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
        const auto it = std::find_if(r->headers.begin(), r->headers.end(),
                                     [&](const RequestHeader& x) { return equalsNoCase(x.name, h.name); });
        if (it != r->headers.end()) {
            *it = h;
            return true;
        }
    }
    r->headers.push_back(std::move(h));
    return true;
}

bool InternetSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
    auto* r = lookup<Request>(handle);
    if (!r) return false;
    if (!buffer) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    auto number = [&](uint32_t& into) {
        if (length < 4) {
            t_lastError = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        std::memcpy(&into, buffer, 4);
        return true;
    };
    // A text option's length counts its NUL.
    auto text = [&](std::string& into) {
        const char* p = static_cast<const char*>(buffer);
        into.assign(p, strnlen(p, length));
        if (hasLineBreakOrNul(into)) {
            into.clear();
            t_lastError = ERROR_INVALID_PARAMETER;
            return false;
        }
        return true;
    };
    uint32_t ignored = 0;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            return number(r->connectTimeoutMs);
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            return number(r->receiveTimeoutMs);
        case INTERNET_OPTION_SEND_TIMEOUT:
            return number(ignored);  // the stall bound covers sending
        case INTERNET_OPTION_USERNAME:
            return text(r->challengeUser);
        case INTERNET_OPTION_PASSWORD:
            return text(r->challengePassword);
        case INTERNET_OPTION_PROXY_USERNAME:
            return text(r->proxyUser);
        case INTERNET_OPTION_PROXY_PASSWORD:
            return text(r->proxyPassword);
        default:
            t_lastError = ERROR_INTERNET_INVALID_OPTION;
            return false;
    }
}

bool InternetQueryOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t* length) {
    if (g_handles.find(handle) == g_handles.end()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (option != INTERNET_OPTION_VERSION) {
        t_lastError = ERROR_INTERNET_INVALID_OPTION;
        return false;
    }
    if (!buffer || !length || *length < sizeof(INTERNET_VERSION_INFO)) {
        if (length) *length = sizeof(INTERNET_VERSION_INFO);
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    // The layer's version is the version of the library that does the work.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    INTERNET_VERSION_INFO info{(v->version_num >> 16) & 0xFF, (v->version_num >> 8) & 0xFF};
    std::memcpy(buffer, &info, sizeof info);
    *length = sizeof info;
    return true;
}

bool HttpSendRequest(HINTERNET request, const char* headers, uint32_t headersLength, const void* body,
                     uint32_t bodyLength) {
    auto* r = lookup<Request>(request);
    if (!r) return false;
    if (headers && headersLength) {
        std::string extra(headers, headersLength);
        size_t pos = 0;
        while (pos < extra.size()) {
            size_t end = extra.find("\r\n", pos);
            if (end == std::string::npos) end = extra.size();
            const std::string line = extra.substr(pos, end - pos);
            pos = end + 2;
            if (!line.empty() && !HttpAddRequestHeaders(request, line, static_cast<uint32_t>(line.size()),
                                                        HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
                return false;
            }
        }
    }
    return perform(*r, body, bodyLength);
}

bool HttpQueryInfo(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length, uint32_t* index) {
    const auto* r = lookup<Request>(request);
    if (!r) return false;
    if (!r->sent) {
        t_lastError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
        return false;
    }
    if (!length) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    const uint32_t at = index ? *index : 0;
    const auto value = queryValue(*r, infoLevel & ~HTTP_QUERY_FLAG_NUMBER, at);
    if (!value) {
        t_lastError = ERROR_HTTP_HEADER_NOT_FOUND;
        return false;
    }
    if (infoLevel & HTTP_QUERY_FLAG_NUMBER) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(value->c_str(), &end, 10);
        if (value->empty() || *end != '\0') {
            t_lastError = ERROR_HTTP_INVALID_HEADER;
            return false;
        }
        if (!buffer || *length < 4) {
            *length = 4;
            t_lastError = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        const uint32_t number = static_cast<uint32_t>(n);
        std::memcpy(buffer, &number, 4);
        *length = 4;
    } else {
        if (!buffer || value->size() + 1 > *length) {
            *length = static_cast<uint32_t>(value->size() + 1);
            t_lastError = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        std::memcpy(buffer, value->c_str(), value->size() + 1);
        *length = static_cast<uint32_t>(value->size());
    }
    if (index) ++*index;
    return true;
}

bool InternetReadFile(HINTERNET request, void* buffer, uint32_t toRead, uint32_t* read) {
    auto* r = lookup<Request>(request);
    if (!r) return false;
    if (!read || (!buffer && toRead)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!r->sent) {
        t_lastError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
        return false;
    }
    Answer& a = r->answer;
    const size_t n = std::min<size_t>(toRead, a.body.size() - a.readPos);
    if (n) std::memcpy(buffer, a.body.data() + a.readPos, n);
    a.readPos += n;
    *read = static_cast<uint32_t>(n);
    return true;
}

bool InternetCloseHandle(HINTERNET handle) {
    if (handle <= 0 || g_handles.erase(handle) == 0) {
        t_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

ConnectionFacts machineConnectionFacts() {
    ConnectionFacts f;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            auto it = std::find_if(f.interfaces.begin(), f.interfaces.end(),
                                   [&](const InterfaceState& s) { return s.name == i->ifa_name; });
            if (it == f.interfaces.end()) {
                f.interfaces.push_back({i->ifa_name});
                it = f.interfaces.end() - 1;
            }
            it->up = it->up || ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING));
            it->loopback = it->loopback || (i->ifa_flags & IFF_LOOPBACK);
            it->pointToPoint = it->pointToPoint || (i->ifa_flags & IFF_POINTOPOINT);
            const int family = i->ifa_addr ? i->ifa_addr->sa_family : AF_UNSPEC;
            it->hasAddress = it->hasAddress || family == AF_INET || family == AF_INET6;
        }
        freeifaddrs(list);
    }
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        f.proxyConfigured = f.proxyConfigured || envSet(name);
    }
    f.rasInstalled = ::access("/usr/sbin/pppd", X_OK) == 0 || ::access("/sbin/pppd", X_OK) == 0;
    return f;
}

bool connectedStateFrom(const ConnectionFacts& facts, uint32_t& flags) {
    flags = 0;
    for (const auto& i : facts.interfaces) {
        if (!i.up || i.loopback || !i.hasAddress) continue;
        flags |= (i.pointToPoint && i.name.rfind("ppp", 0) == 0) ? INTERNET_CONNECTION_MODEM
                                                                 : INTERNET_CONNECTION_LAN;
    }
    if (facts.proxyConfigured) flags |= INTERNET_CONNECTION_PROXY;
    if (facts.rasInstalled) flags |= INTERNET_RAS_INSTALLED;
    return flags & (INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_MODEM);
}

bool InternetGetConnectedState(uint32_t* flags, uint32_t) {
    uint32_t f = 0;
    const bool online = connectedStateFrom(machineConnectionFacts(), f);
    if (flags) *flags = f;
    return online;
}

// ---- URL download ----

namespace {

struct DownloadSink {
    int fd;
    bool failed = false;
};

size_t onFileData(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<DownloadSink*>(user);
    size_t left = size * n;
    while (left) {
        const ssize_t w = ::write(s->fd, data, left);
        if (w <= 0) {
            s->failed = true;
            return 0;
        }
        data += w;
        left -= static_cast<size_t>(w);
    }
    return size * n;
}

int32_t resultFromCurl(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
            return INET_E_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return INET_E_UNKNOWN_PROTOCOL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return INET_E_CANNOT_CONNECT;
        case CURLE_WRITE_ERROR:
            return E_FAIL;
        default:
            return INET_E_DOWNLOAD_FAILURE;
    }
}

}  // namespace

int32_t URLDownloadToFile(void*, const std::string& url, const std::string& file, uint32_t, void*) {
    if (hasLineBreakOrNul(url) || url.empty()) return INET_E_INVALID_URL;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return INET_E_INVALID_URL;
    if (!equalsNoCase(url.substr(0, scheme), "http") && !equalsNoCase(url.substr(0, scheme), "https")) {
        return INET_E_UNKNOWN_PROTOCOL;
    }
    if (file.empty() || file.back() == '/' || hasLineBreakOrNul(file)) return E_FAIL;

    const auto slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    std::string tmp = folder + "." + file.substr(slash == std::string::npos ? 0 : slash + 1) + ".part-XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return E_FAIL;
    registerTempFile(tmp);

    ensureGlobalInit();
    CURL* curl = curl_easy_init();
    DownloadSink sink{fd};
    CURLcode rc = CURLE_FAILED_INIT;
    long status = 0;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max(1, settings().stallSeconds)));
        setTrust(curl);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onFileData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
    }
    // A downloaded file is an ordinary file, not a private one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = rc == CURLE_OK && !sink.failed && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    unregisterTempFile(tmp);
    if (ok) return S_OK;
    if (rc == CURLE_HTTP_RETURNED_ERROR)
        return status == 404 ? INET_E_RESOURCE_NOT_FOUND : INET_E_DOWNLOAD_FAILURE;
    return rc == CURLE_OK ? E_FAIL : resultFromCurl(rc);
}

}  // namespace vutra::wininet
