#include "platform/net/wininet/Exchange.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"

namespace vutra::wininet::detail {
namespace {

// The most of a body held here between reads; past it the transfer pauses and the rest waits on
// the wire for the reader.
constexpr size_t kHeldBody = size_t{512} * 1024;
// A header block that grows past this never ends: the server is not answering HTTP.
constexpr size_t kMaxHeaderBlock = size_t{1024} * 1024;
// Nothing here asks for an abort check, so the engine may wait on the sockets this long.
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);

Code errorFromCurl(CURLcode rc, CURL* curl, const char* detail) {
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

long statusOf(const std::string& statusLine) {
    const auto sp = statusLine.find(' ');
    if (sp == std::string::npos) return 0;
    const std::string code = statusLine.substr(sp + 1, 3);
    return code.size() == 3 ? decimalDigits<long>(code).value_or(0) : 0;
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
        if (colon != std::string::npos &&
            (equalsIgnoringAsciiCase(line.substr(0, colon), "Authorization") ||
             equalsIgnoringAsciiCase(line.substr(0, colon), "Proxy-Authorization"))) {
            const std::string value = trim(line.substr(colon + 1));
            line.resize(colon);
            line += ": " + value.substr(0, value.find(' ')) + " ********\r\n";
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

// The proxy's answer to the tunnel request when it was not a success; 0 otherwise.
long refusedTunnel(const Exchange& x) {
    const long status = net::tunnelStatus(x.easy.get());
    return status >= 200 && status <= 299 ? 0 : status;
}

Code codeOf(const Exchange& x) {
    if (x.failure) return x.failure;
    if (x.result == CURLE_OK) return 0;
    // The library calls it a receive error; the server was never reached.
    if (x.serverAnswersOnly && refusedTunnel(x)) return ERROR_INTERNET_CANNOT_CONNECT;
    return errorFromCurl(x.result, x.easy.get(), x.detail);
}

// The header lines the hop sends; false when memory ran out (a request without a header it was
// given is not the request asked for).
bool setHeaders(Exchange& x, const Hop& hop) {
    bool listed = hop.agent.empty() || net::appendLine(x.headerList, "User-Agent: " + hop.agent);
    if (hop.headers) {
        bool hasAccept = false;
        for (const auto& h : *hop.headers) {
            listed = listed && net::appendLine(x.headerList, h.line);
            hasAccept = hasAccept || equalsIgnoringAsciiCase(h.name, "Accept");
        }
        if (!hasAccept) listed = listed && net::appendLine(x.headerList, "Accept:");
    }
    if (!listed || !net::appendLine(x.headerList, "Expect:")) return false;
    curl_easy_setopt(x.easy.get(), CURLOPT_HTTPHEADER, x.headerList.get());
    return true;
}

void setCredentials(Exchange& x, const Hop& hop) {
    CURL* curl = x.easy.get();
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
}

// The answer comes to the exchange: headers, body, the request as sent, the library's detail.
void setReceivers(Exchange& x) {
    CURL* curl = x.easy.get();
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &x);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x.detail);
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

// Sets up one hop on a new exchange; false when the library cannot start.
bool begin(Exchange& x, const Hop& hop) {
    x.easy = net::newEasy();
    if (!x.engine.usable() || !x.easy) return false;
    CURL* curl = x.easy.get();
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, hop.secure ? "https" : "http");
    // Redirects are followed by the caller of begin(), one hop at a time.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, hop.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The proxy's answer to CONNECT ("200 Connection established", or a refusal) would otherwise
    // come to the receivers as if it were the server's.
    x.serverAnswersOnly = hop.serverAnswersOnly;
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, hop.serverAnswersOnly ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, hop.receiveBuffer);
    x.caFile = transferOptions().caFile;
    net::verifyPeer(curl, x.caFile);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connectTimeoutMs));
    if (hop.verb == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.verb.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, hop.body.c_str());
    }
    if (!setHeaders(x, hop)) return false;
    setCredentials(x, hop);
    setReceivers(x);
    // Once connected (any tunnel and TLS handshake done), the stall bound, the header limit and
    // the rate floor apply; traffic either way counts: an upload under way is no trickle. The rate
    // cap itself is the reader's (the URL download paces what it takes).
    net::TransferEngine::Watch watch;
    watch.bytes = [&x] { return traffic(x); };
    watch.maxRate = transferOptions().maxRate;
    watch.awaitingHeaders = [&x] { return !x.final; };
    watch.watchFrom = [&x] { return connected(x); };
    watch.longestPoll = kLongestPoll;
    watch.quickStart = false;
    return x.engine.add(curl, std::move(watch)) == CURLM_OK;
}

// Runs the exchange until `ready()` holds or the transfer ends. False when, once connected,
// nothing moved for `stallMs` since this call began (until then the connect time-out bounds the
// wait), the header block is late, or the data trickles.
template <class Ready>
bool drive(Exchange& x, uint32_t stallMs, Ready ready) {
    if (ready() || x.done) return true;
    x.engine.restartStall(x.easy.get(), std::chrono::milliseconds(stallMs));
    const auto ended = x.engine.run(ready);
    if (!ended) return true;
    const net::TransferEngine::Outcome& out = ended->outcome;
    if (out.stalled || out.headersLate) return false;
    x.done = true;
    x.result = out.engineFailed ? CURLE_OUT_OF_MEMORY : out.code;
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
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = net::LibraryText(text).get();
    }
    return out;
}

std::string urlPart(const std::string& url, CURLUPart part) {
    const net::UrlHandle u = net::newUrl();
    char* text = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) {
        return net::LibraryText(text).get();
    }
    return {};
}

}  // namespace

long offeredAuth(const Answer& a, const char* headerName) {
    long auth = 0;
    for (const auto& h : a.headers) {
        if (!equalsIgnoringAsciiCase(h.name, headerName)) continue;
        std::string scheme = h.value.substr(0, h.value.find(' '));
        if (equalsIgnoringAsciiCase(scheme, "Basic")) auth |= CURLAUTH_BASIC;
        if (equalsIgnoringAsciiCase(scheme, "Digest")) auth |= CURLAUTH_DIGEST;
    }
    return auth;
}

namespace {

std::string originOf(const std::string& url) {
    return urlPart(url, CURLUPART_HOST) + ":" + urlPart(url, CURLUPART_PORT);
}

// An exchange that ended before its answer was taken as final: a complete answer is one all the
// same. 0, or the failure's code.
Code settleEnded(Exchange& x, long* tunnelStatus) {
    if (x.final) return 0;
    if (x.result != CURLE_OK || x.failure || !x.blockEnded) {
        if (tunnelStatus) *tunnelStatus = refusedTunnel(x);
        const Code code = codeOf(x);
        return code ? code : ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }
    x.final = true;
    return 0;
}

// The target of a redirect answer; null when the answer is no redirect or names no target.
const Header* redirectLocation(const Answer& a) {
    const long status = a.status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return nullptr;
    const auto location = std::find_if(a.headers.begin(), a.headers.end(), [](const Header& h) {
        return equalsIgnoringAsciiCase(h.name, "Location");
    });
    return location == a.headers.end() ? nullptr : &*location;
}

// Turns `hop` into the request a redirect with `status` to `location` asks for: 0, or
// ERROR_HTTP_REDIRECT_FAILED for a target that is not allowed.
Code followRedirect(Hop& hop, long status, const std::string& location, const std::string& origin) {
    const std::string next = redirectTarget(hop.url, location);
    const std::string scheme = next.empty() ? std::string() : urlPart(next, CURLUPART_SCHEME);
    const bool nextSecure = equalsIgnoringAsciiCase(scheme, "https");
    if (!nextSecure && (!equalsIgnoringAsciiCase(scheme, "http") || hop.secure))
        return ERROR_HTTP_REDIRECT_FAILED;
    // 303, and 301 or 302 after a POST, go on as GET without the body (as browsers do).
    if (status == 303 || ((status == 301 || status == 302) && hop.verb == "POST")) {
        hop.verb = "GET";
        hop.body.clear();
    }
    // Credentials stay with the host and port they were given for.
    if (!equalsIgnoringAsciiCase(originOf(next), origin)) {
        hop.user.clear();
        hop.password.clear();
    }
    hop.url = next;
    hop.secure = nextSecure;
    return 0;
}

}  // namespace

Code openAnswer(Hop hop, uint32_t stallMs, std::unique_ptr<Exchange>& out, long* tunnelStatus) {
    if (tunnelStatus) *tunnelStatus = 0;
    const std::string origin = originOf(hop.url);
    for (int redirects = 0;; ++redirects) {
        auto x = std::make_unique<Exchange>();
        if (!begin(*x, hop)) return ERROR_INTERNET_INTERNAL_ERROR;
        if (!drive(*x, stallMs, [&] { return x->final; })) return ERROR_INTERNET_TIMEOUT;
        if (const Code code = settleEnded(*x, tunnelStatus)) return code;
        const Header* const location = redirectLocation(x->answer);
        if (!location) {
            out = std::move(x);
            return 0;
        }
        if (redirects == kMaxRedirects) return ERROR_HTTP_REDIRECT_FAILED;
        if (const Code code = followRedirect(hop, x->answer.status, location->value, origin)) return code;
    }
}

void excuseHold(Exchange& x) {
    x.engine.excuse(x.easy.get());
}

Code readBody(Exchange& x, char* to, size_t max, uint32_t stallMs, size_t& n) {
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

}  // namespace vutra::wininet::detail
