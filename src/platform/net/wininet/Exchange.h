#pragma once
// Inside the Internet-call layer: one request on the wire and its answer, as the calls drive it.
// Every step here says how it went as a Code (0, or the Internet error code of the failure); only
// the public calls turn a Code into the last-error code.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Curl.h"
#include "platform/net/TransferEngine.h"
#include "platform/net/wininet/WinInet.h"

namespace vutra::wininet::detail {

using Code = uint32_t;  // 0: success; else one of the ERROR_* codes

// As setTransferOptions last gave them.
const net::TransferOptions& transferOptions();

constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = 60000;
// The library's receive buffer for requests, whose answers are read into memory: about 100 KB
// keeps loopback throughput level with the curl tool at little memory.
constexpr long kReceiveBufferBytes = 102400;

struct Header {
    std::string name, value;
};

// A header line the caller added, sent exactly as written.
struct RequestHeader {
    std::string name, line;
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
    std::string body;                                     // sent with any verb but GET
    const std::vector<RequestHeader>* headers = nullptr;  // null: the library's defaults
    std::string agent;                                    // empty: no User-Agent
    std::string user, password;
    long httpAuth = CURLAUTH_ANY;
    std::string proxyUser, proxyPassword;
    uint32_t connectTimeoutMs = kDefaultTimeoutMs;
    bool http10 = false;
    long receiveBuffer = kReceiveBufferBytes;
    // The proxy's answer to a tunnel request is never taken for the server's: a tunnel not opened
    // fails the exchange as ERROR_INTERNET_CANNOT_CONNECT. Without it a send sees the proxy's
    // answer (a 407 it may answer with the proxy account).
    bool serverAnswersOnly = false;
};

// One request on the wire and its answer: an easy handle on a transfer engine of its own, driven
// only by the calls, never by a second thread, and left open between them. The body waits in
// `body` for the reads.
struct Exchange {
    net::TransferEngine engine;
    net::StringList headerList;
    net::EasyHandle easy;  // last, so that it goes first
    std::string caFile;    // extra authorities, as the options gave them when the exchange began
    Answer answer;
    bool blockEnded = false;                // the current answer's header block is complete
    bool final = false;                     // ... and it is the answer the caller gets
    bool libraryAnswersChallenges = false;  // a 401 or 407 may be answered by the library itself
    std::string sentHeaders;                // the last request's header block, credentials masked
    std::string body;                       // received, not yet read: from bodyPos on
    size_t bodyPos = 0;
    bool paused = false;
    bool serverAnswersOnly = false;  // as the hop asked
    uint64_t moved = 0;              // header and body bytes taken from the library
    bool done = false;
    CURLcode result = CURLE_OK;
    Code failure = 0;  // a reason decided here, over the library's code
    char detail[CURL_ERROR_SIZE] = "";

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (easy) engine.remove(easy.get());
    }
    size_t unread() const { return body.size() - bodyPos; }
};

// Sends `hop` and follows redirects by hand (http and https only, never from https down to http,
// at most kMaxRedirects) until the final answer's headers are in; that exchange is left in `out`.
// When it fails, `tunnelStatus` (when given) is the proxy's answer to a tunnel request it refused
// (0 when none did).
Code openAnswer(Hop hop, uint32_t stallMs, std::unique_ptr<Exchange>& out, long* tunnelStatus = nullptr);
// The reader held the body back on purpose (a rate cap) until now: that is no trickle.
void excuseHold(Exchange& x);
// Takes up to `max` bytes of the body, waiting on the wire when none are held. 0 and `n` = 0 at
// the body's end; else the failure's code (after every byte that came has been taken).
Code readBody(Exchange& x, char* to, size_t max, uint32_t stallMs, size_t& n);

// The schemes an answer offered in the named challenge header, as CURLAUTH_* bits.
long offeredAuth(const Answer& a, const char* headerName);

// Without the blanks and tabs around it (and a line end after it).
std::string trim(const std::string& s);
// A header name or method: the characters of an HTTP token, at least one.
bool isToken(const std::string& s);

}  // namespace vutra::wininet::detail
