#include "platform/net/wininet/WinInet.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/fs/SafeFiles.h"
#include "platform/fs/UniqueFd.h"
#include "platform/net/Curl.h"
#include "platform/net/NetText.h"
#include "platform/settings/Settings.h"

namespace vutra::wininet {
namespace {

using net::EasyHandle;
using net::hasLineBreakOrNul;
using net::LibraryText;
using net::MultiHandle;
using net::StringList;

constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = 60000;
// The most of a body held here between reads; past it the transfer pauses and the rest waits on
// the wire for the reader.
constexpr size_t kHeldBody = 512 * 1024;
// A header block that grows past this never ends: the server is not answering HTTP.
constexpr size_t kMaxHeaderBlock = 1024 * 1024;
// The library's receive buffer for requests, whose answers are read into memory: about 100 KB
// keeps loopback throughput level with the curl tool at little memory.
constexpr long kReceiveBufferBytes = 102400;
// A URL download goes to a file: 512 KiB, as the FTP and HTTP clients take (fewer, larger reads).
constexpr long kDownloadReceiveBufferBytes = 512 * 1024;
constexpr long kMaxPollMs = 1000;
constexpr uint32_t kDownloadConnectTimeoutMs = 15000;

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
    long status = 0;
};

// What one hop of a request sends.
struct Hop {
    std::string url;
    bool secure = false;
    std::string verb = "GET";
    std::string body;  // sent with any verb but GET
    const std::vector<RequestHeader>* headers = nullptr;  // null: the library's defaults
    std::string agent;                                    // empty: no User-Agent
    std::string user, password;
    long httpAuth = CURLAUTH_ANY;
    std::string proxyUser, proxyPassword;
    uint32_t connectTimeoutMs = kDefaultTimeoutMs;
    bool http10 = false;
    long receiveBuffer = kReceiveBufferBytes;
};

// One request on the wire and its answer: an easy handle on a multi handle of its own, driven only
// by the calls, never by a second thread. The body waits in `body` for the reads.
struct Exchange {
    MultiHandle multi;
    StringList headerList;
    EasyHandle easy;  // last, so that it goes first
    std::string caFile;  // extra authorities, as the settings gave them when the exchange began
    Answer answer;
    bool blockEnded = false;                // the current answer's header block is complete
    bool final = false;                     // ... and it is the answer the caller gets
    bool libraryAnswersChallenges = false;  // a 401 or 407 may be answered by the library itself
    std::string sentHeaders;                // the last request's header block, credentials masked
    std::string body;                       // received, not yet read: from bodyPos on
    size_t bodyPos = 0;
    bool paused = false;
    uint64_t moved = 0;  // header and body bytes taken from the library
    bool done = false;
    CURLcode result = CURLE_OK;
    uint32_t failure = 0;  // a reason decided here, over the library's code
    char detail[CURL_ERROR_SIZE] = "";

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    }
    size_t unread() const { return body.size() - bodyPos; }
};

struct Request {
    Connection connection;
    std::string agent;
    std::string verb, target;
    bool secure = false;
    bool http10 = true;
    std::vector<RequestHeader> headers;
    bool headerRefused = false;  // a header line held a line break: the send fails
    uint32_t connectTimeoutMs = kDefaultTimeoutMs;
    uint32_t receiveTimeoutMs = kDefaultTimeoutMs;
    std::string challengeUser, challengePassword, proxyUser, proxyPassword;
    bool sent = false;  // the final answer's headers are in `exchange`
    std::unique_ptr<Exchange> exchange;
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
            // Schemes are checked before the library sees them, so this is its word for a reply
            // that is not HTTP at all (it takes one for HTTP/0.9 and refuses it).
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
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

// ---- the exchange ----

long statusOf(const std::string& statusLine) {
    const auto sp = statusLine.find(' ');
    if (sp == std::string::npos) return 0;
    const std::string code = statusLine.substr(sp + 1, 3);
    return code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos
               ? std::strtol(code.c_str(), nullptr, 10)
               : 0;
}

// The credential part of Authorization and Proxy-Authorization lines is masked.
std::string maskCredentials(const std::string& block) {
    std::string out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        end = end == std::string::npos ? block.size() : end + 2;
        std::string line = block.substr(pos, end - pos);
        pos = end;
        const auto colon = line.find(':');
        if (colon != std::string::npos && (equalsNoCase(line.substr(0, colon), "Authorization") ||
                                           equalsNoCase(line.substr(0, colon), "Proxy-Authorization"))) {
            const std::string value = trim(line.substr(colon + 1));
            line = line.substr(0, colon) + ": " + value.substr(0, value.find(' ')) + " ********\r\n";
        }
        out += line;
    }
    return out;
}

// Library callbacks: no exception may leave them. A failure here ends the transfer with its own code.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    try {
        const std::string line(data, size * n);
        x.moved += line.size();
        Answer& a = x.answer;
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer (after an interim 1xx or a challenge the library answers).
            a = Answer{};
            a.statusLine = trim(line);
            a.rawCrLf = a.statusLine + "\r\n";
            a.status = statusOf(a.statusLine);
            x.blockEnded = false;
            return line.size();
        }
        const std::string text = trim(line);
        if (text.empty()) {
            a.rawCrLf += "\r\n";
            x.blockEnded = true;
            const bool interim = a.status >= 100 && a.status < 200;
            const bool challenge = (a.status == 401 || a.status == 407) && x.libraryAnswersChallenges;
            // A challenge the library may answer is final only once its body comes or it ends.
            x.final = !interim && !challenge;
            return line.size();
        }
        if (a.rawCrLf.size() + text.size() > kMaxHeaderBlock) {
            x.failure = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return 0;
        }
        a.rawCrLf += text + "\r\n";
        const auto colon = text.find(':');
        if (colon != std::string::npos)
            a.headers.push_back({text.substr(0, colon), trim(text.substr(colon + 1))});
        return line.size();
    } catch (...) {
        x.failure = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    try {
        if (x.blockEnded) x.final = true;
        // Full: the library keeps this chunk and hands it over again once the reader resumes.
        if (x.unread() >= kHeldBody) {
            x.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (x.bodyPos == x.body.size()) {
            x.body.clear();
            x.bodyPos = 0;
        }
        x.body.append(data, size * n);
        x.moved += size * n;
        return size * n;
    } catch (...) {
        x.failure = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    try {
        if (type == CURLINFO_HEADER_OUT) x.sentHeaders = maskCredentials(std::string(data, size));
    } catch (...) {
        x.sentHeaders.clear();
    }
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

uint32_t codeOf(const Exchange& x) {
    if (x.failure) return x.failure;
    return x.result == CURLE_OK ? 0 : errorFromCurl(x.result, x.easy.get(), x.detail);
}

// Sets up one hop on a new exchange; false when the library cannot start.
bool begin(Exchange& x, const Hop& hop) {
    x.multi = net::newMulti();
    x.easy = net::newEasy();
    if (!x.multi || !x.easy) return false;
    CURL* curl = x.easy.get();
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, hop.secure ? "https" : "http");
    // Redirects are followed by the caller of begin(), one hop at a time.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, hop.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, hop.receiveBuffer);
    x.caFile = settings().caFile;
    net::verifyPeer(curl, x.caFile);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connectTimeoutMs));

    if (hop.verb == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.verb.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, hop.body.c_str());
    }

    bool listed = hop.agent.empty() || net::appendLine(x.headerList, "User-Agent: " + hop.agent);
    if (hop.headers) {
        bool hasAccept = false;
        for (const auto& h : *hop.headers) {
            listed = listed && net::appendLine(x.headerList, h.line);
            hasAccept = hasAccept || equalsNoCase(h.name, "Accept");
        }
        if (!hasAccept) listed = listed && net::appendLine(x.headerList, "Accept:");
    }
    // A request without a header it was given is not the request asked for.
    if (!listed || !net::appendLine(x.headerList, "Expect:")) return false;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x.headerList.get());

    if (!hop.user.empty() || !hop.password.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, hop.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, hop.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, hop.httpAuth);
        // Basic alone goes with the first request; any other choice lets the library ask first.
        x.libraryAnswersChallenges = hop.httpAuth != CURLAUTH_BASIC;
    }
    if (!hop.proxyUser.empty() || !hop.proxyPassword.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, hop.proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, hop.proxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        x.libraryAnswersChallenges = true;
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &x);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x.detail);
    return curl_multi_add_handle(x.multi.get(), curl) == CURLM_OK;
}

// Bytes that went either way, the request's included: any change shows the transfer is alive.
uint64_t traffic(const Exchange& x) {
    curl_off_t up = 0;
    long requestSize = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(x.easy.get(), CURLINFO_REQUEST_SIZE, &requestSize);
    return x.moved + static_cast<uint64_t>(up) + static_cast<uint64_t>(requestSize);
}

// Connected, and any tunnel and TLS handshake done: from here on the stall bound applies.
bool connected(const Exchange& x) {
    curl_off_t pretransfer = 0;
    long requestSize = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(x.easy.get(), CURLINFO_REQUEST_SIZE, &requestSize);
    return pretransfer > 0 || requestSize > 0;
}

// Runs the exchange until `ready()` holds or the transfer ends. False when, once connected,
// nothing moved for `stallMs` (until then the connect time-out bounds the wait).
template <class Ready>
bool drive(Exchange& x, uint32_t stallMs, Ready ready) {
    using Clock = std::chrono::steady_clock;
    const auto stall = std::chrono::milliseconds(stallMs);
    auto lastMove = Clock::now();
    uint64_t lastTraffic = traffic(x);
    bool isConnected = connected(x);
    while (!ready() && !x.done) {
        int running = 0;
        if (curl_multi_perform(x.multi.get(), &running) != CURLM_OK) {
            x.done = true;
            x.result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(x.multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                x.done = true;
                x.result = msg->data.result;
            }
        }
        if (ready() || x.done) break;
        const auto now = Clock::now();
        const uint64_t t = traffic(x);
        const bool c = isConnected || connected(x);
        if (t != lastTraffic || c != isConnected) {
            lastTraffic = t;
            isConnected = c;
            lastMove = now;
        } else if (isConnected && now - lastMove >= stall) {
            return false;
        }
        long waitMs = kMaxPollMs;
        if (isConnected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastMove + stall - now);
            waitMs = std::clamp<long>(static_cast<long>(left.count()) + 1, 1, kMaxPollMs);
        }
        curl_multi_poll(x.multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    return true;
}

// Where a redirect leads: the Location resolved against the hop's URL, without any user or
// password it names. Empty when it cannot be resolved.
std::string redirectTarget(const std::string& from, const std::string& location) {
    const net::UrlHandle url = net::newUrl();
    CURLU* const u = url.get();
    std::string out;
    if (u && curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = LibraryText(text).get();
    }
    return out;
}

std::string urlPart(const std::string& url, CURLUPart part) {
    const net::UrlHandle u = net::newUrl();
    char* text = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) {
        return LibraryText(text).get();
    }
    return {};
}

// Sends `hop` and follows redirects by hand (http and https only, never from https down to http,
// at most kMaxRedirects) until the final answer's headers are in; that exchange is left in `out`.
// 0, or the failure's code.
uint32_t openAnswer(Hop hop, uint32_t stallMs, std::unique_ptr<Exchange>& out) {
    auto originOf = [](const std::string& url) {
        return urlPart(url, CURLUPART_HOST) + ":" + urlPart(url, CURLUPART_PORT);
    };
    const std::string origin = originOf(hop.url);
    for (int redirects = 0;; ++redirects) {
        auto x = std::make_unique<Exchange>();
        if (!begin(*x, hop)) return ERROR_INTERNET_INTERNAL_ERROR;
        if (!drive(*x, stallMs, [&] { return x->final; })) return ERROR_INTERNET_TIMEOUT;
        if (!x->final) {
            // Ended before its answer was taken as final: a complete answer is one all the same.
            if (x->result != CURLE_OK || x->failure || !x->blockEnded) {
                const uint32_t code = codeOf(*x);
                return code ? code : ERROR_HTTP_INVALID_SERVER_RESPONSE;
            }
            x->final = true;
        }
        const long status = x->answer.status;
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        const auto location = std::find_if(x->answer.headers.begin(), x->answer.headers.end(),
                                           [](const Header& h) { return equalsNoCase(h.name, "Location"); });
        if (!redirect || location == x->answer.headers.end()) {
            out = std::move(x);
            return 0;
        }
        if (redirects == kMaxRedirects) return ERROR_HTTP_REDIRECT_FAILED;
        const std::string next = redirectTarget(hop.url, location->value);
        const std::string scheme = next.empty() ? std::string() : urlPart(next, CURLUPART_SCHEME);
        const bool nextSecure = equalsNoCase(scheme, "https");
        if (!nextSecure && (!equalsNoCase(scheme, "http") || hop.secure)) return ERROR_HTTP_REDIRECT_FAILED;
        // 303, and 301 or 302 after a POST, go on as GET without the body (as browsers do).
        if (status == 303 || ((status == 301 || status == 302) && hop.verb == "POST")) {
            hop.verb = "GET";
            hop.body.clear();
        }
        // Credentials stay with the host and port they were given for.
        if (!equalsNoCase(originOf(next), origin)) {
            hop.user.clear();
            hop.password.clear();
        }
        hop.url = next;
        hop.secure = nextSecure;
    }
}

// Takes up to `max` bytes of the body, waiting on the wire when none are held. 0 and `n` = 0 at
// the body's end; else the failure's code (after every byte that came has been taken).
uint32_t readBody(Exchange& x, char* to, size_t max, uint32_t stallMs, size_t& n) {
    n = 0;
    if (max == 0) return 0;
    while (x.unread() == 0 && !x.done) {
        if (x.paused) {
            // Outside any callback; the library may hand over the held chunk right here.
            x.paused = false;
            curl_easy_pause(x.easy.get(), CURLPAUSE_CONT);
            continue;
        }
        if (!drive(x, stallMs, [&] { return x.unread() > 0 || x.paused; })) return ERROR_INTERNET_TIMEOUT;
    }
    if (x.unread() > 0) {
        n = std::min(max, x.unread());
        std::memcpy(to, x.body.data() + x.bodyPos, n);
        x.bodyPos += n;
        return 0;
    }
    return codeOf(x);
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
        const std::string& sent = r.exchange->sentHeaders;
        const auto headers = parseBlock(sent, requestLine);
        switch (what) {
            case HTTP_QUERY_RAW_HEADERS_CRLF:
                return sent;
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
    const Answer& a = r.exchange->answer;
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
    net::initCurl();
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
    if (hasLineBreakOrNul(line)) {
        // A caller's text would add a line of its own: refused, and the request cannot go out
        // without it.
        r->headerRefused = true;
        t_lastError = ERROR_INTERNET_INVALID_URL;
        return false;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || !isToken(line.substr(0, colon))) {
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
    // Credentials answer a challenge: at once when the last answer on this handle asked for them
    // in Basic, else after the server asks.
    const long offered = r->sent && r->exchange->answer.status == 401
                             ? offeredAuth(r->exchange->answer, "WWW-Authenticate")
                             : 0;
    // A new send drops the earlier answer and whatever of it is still on the wire.
    r->sent = false;
    r->exchange.reset();
    if (r->headerRefused) {
        t_lastError = ERROR_INTERNET_INVALID_URL;
        return false;
    }
    if (!r->connection.hostValid) {
        t_lastError = ERROR_INTERNET_NAME_NOT_RESOLVED;
        return false;
    }
    Hop hop;
    hop.secure = r->secure;
    hop.url = std::string(r->secure ? "https://" : "http://") + r->connection.host + ":" +
              std::to_string(r->connection.port) + r->target;
    hop.verb = r->verb;
    if (r->verb != "GET" && body && bodyLength) hop.body.assign(static_cast<const char*>(body), bodyLength);
    hop.headers = &r->headers;
    hop.agent = r->agent;
    hop.user = r->connection.userName;
    hop.password = r->connection.password;
    if (!r->challengeUser.empty() || !r->challengePassword.empty()) {
        hop.user = r->challengeUser;
        hop.password = r->challengePassword;
    }
    hop.httpAuth = offered & CURLAUTH_BASIC ? CURLAUTH_BASIC : CURLAUTH_ANY;
    hop.proxyUser = r->proxyUser;
    hop.proxyPassword = r->proxyPassword;
    hop.connectTimeoutMs = r->connectTimeoutMs;
    hop.http10 = r->http10;
    const uint32_t code = openAnswer(std::move(hop), r->receiveTimeoutMs, r->exchange);
    if (code) {
        r->exchange.reset();
        t_lastError = code;
        return false;
    }
    r->sent = true;
    return true;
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
    *read = 0;
    if (!r->sent) {
        t_lastError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
        return false;
    }
    size_t n = 0;
    const uint32_t code = readBody(*r->exchange, static_cast<char*>(buffer), toRead, r->receiveTimeoutMs, n);
    if (code) {
        t_lastError = code;
        return false;
    }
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

// The size the answer announces: -1 when it announces none, -2 when an announcement is not a
// size or two disagree.
int64_t announcedSize(const Answer& a) {
    int64_t size = -1;
    for (const auto& h : a.headers) {
        if (!equalsNoCase(h.name, "Content-Length")) continue;
        size_t pos = 0;
        do {  // a list of equal values counts as one
            const size_t comma = h.value.find(',', pos);
            const std::string v =
                trim(h.value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            pos = comma == std::string::npos ? std::string::npos : comma + 1;
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                return -2;
            const int64_t n = std::strtoll(v.c_str(), nullptr, 10);
            if (size >= 0 && n != size) return -2;
            size = n;
        } while (pos != std::string::npos);
    }
    return size;
}

int32_t resultFromCode(uint32_t code) {
    switch (code) {
        case ERROR_INTERNET_INVALID_URL:
            return INET_E_INVALID_URL;
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
        case ERROR_INTERNET_CANNOT_CONNECT:
            return INET_E_CANNOT_CONNECT;
        case ERROR_HTTP_REDIRECT_FAILED:
            return INET_E_REDIRECT_FAILED;
        default:
            return INET_E_DOWNLOAD_FAILURE;
    }
}

// Fetches `url` into the open file: S_OK only for a 200 answer whose announced size is valid and
// whose every announced byte arrived.
int32_t fetchInto(const std::string& url, bool secure, int fd) {
    Hop hop;
    hop.url = url;
    hop.secure = secure;
    hop.connectTimeoutMs = kDownloadConnectTimeoutMs;
    hop.receiveBuffer = kDownloadReceiveBufferBytes;
    const uint32_t stallMs = static_cast<uint32_t>(std::max(1, settings().stallSeconds)) * 1000u;
    std::unique_ptr<Exchange> x;
    if (const uint32_t code = openAnswer(std::move(hop), stallMs, x)) return resultFromCode(code);
    if (x->answer.status != 200)
        return x->answer.status == 404 ? INET_E_RESOURCE_NOT_FOUND : INET_E_DOWNLOAD_FAILURE;
    const int64_t announced = announcedSize(x->answer);
    if (announced == -2) return INET_E_DOWNLOAD_FAILURE;
    if (announced > 0 && fs::reserveFileSpace(fd, static_cast<uint64_t>(announced)) != 0) return E_FAIL;
    std::vector<char> buffer(kHeldBody);
    uint64_t received = 0;
    for (;;) {
        size_t n = 0;
        if (const uint32_t code = readBody(*x, buffer.data(), buffer.size(), stallMs, n))
            return resultFromCode(code);
        if (n == 0) break;
        if (fs::writeAll(fd, buffer.data(), n) != 0) return E_FAIL;
        received += n;
    }
    return announced < 0 || received == static_cast<uint64_t>(announced) ? S_OK : INET_E_DOWNLOAD_FAILURE;
}

}  // namespace

int32_t URLDownloadToFile(void*, const std::string& url, const std::string& file, uint32_t, void*) {
    if (hasLineBreakOrNul(url) || url.empty()) return INET_E_INVALID_URL;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return INET_E_INVALID_URL;
    const bool secure = equalsNoCase(url.substr(0, scheme), "https");
    if (!secure && !equalsNoCase(url.substr(0, scheme), "http")) return INET_E_UNKNOWN_PROTOCOL;
    if (file.empty() || file.back() == '/' || hasLineBreakOrNul(file)) return E_FAIL;

    // Beside the destination, locked and registered; renamed into place only when complete.
    fs::TempFile temp;
    if (!temp.create(file)) return E_FAIL;
    const int32_t result = fetchInto(url, secure, temp.fd());
    if (result != S_OK) return result;
    // A downloaded file is an ordinary file, not a private one.
    return temp.commit(fs::FileMode::Ordinary) ? S_OK : E_FAIL;
}

}  // namespace vutra::wininet
