// Sending a request and reading its answer's body.

#include <string>
#include <utility>

#include "platform/net/wininet/Handles.h"

namespace vutra::wininet {

using namespace detail;

namespace {

// Header lines given with the send, CR LF between them, each added as HttpAddRequestHeaders would.
Code addExtraHeaders(Request& r, const char* headers, uint32_t headersLength) {
    if (!headers || !headersLength) return 0;
    const std::string extra(headers, headersLength);
    for (size_t pos = 0; pos < extra.size();) {
        size_t end = extra.find("\r\n", pos);
        if (end == std::string::npos) end = extra.size();
        const std::string line = extra.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        if (const Code code = addHeader(r, line, static_cast<uint32_t>(line.size()),
                                        HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
            return code;
        }
    }
    return 0;
}

// What the request sends now. `offered`: the schemes the last answer on the handle challenged with.
Hop firstHop(const Request& r, const void* body, uint32_t bodyLength, long offered) {
    Hop hop;
    hop.secure = r.secure;
    hop.url = std::string(r.secure ? "https://" : "http://") + r.connection.host + ":" +
              std::to_string(r.connection.port) + r.target;
    hop.verb = r.verb;
    if (r.verb != "GET" && body && bodyLength) hop.body.assign(static_cast<const char*>(body), bodyLength);
    hop.headers = &r.headers;
    hop.agent = r.agent;
    hop.user = r.connection.userName;
    hop.password = r.connection.password;
    if (!r.challengeUser.empty() || !r.challengePassword.empty()) {
        hop.user = r.challengeUser;
        hop.password = r.challengePassword;
    }
    // Credentials answer a challenge: at once when the last answer asked for them in Basic, else
    // after the server asks.
    hop.httpAuth = offered & CURLAUTH_BASIC ? CURLAUTH_BASIC : CURLAUTH_ANY;
    hop.proxyUser = r.proxyUser;
    hop.proxyPassword = r.proxyPassword;
    hop.connectTimeoutMs = r.connectTimeoutMs;
    hop.http10 = r.http10;
    return hop;
}

Code send(Request& r, const char* headers, uint32_t headersLength, const void* body, uint32_t bodyLength) {
    if (const Code code = addExtraHeaders(r, headers, headersLength)) return code;
    const long offered =
        r.sent && r.exchange->answer.status == 401 ? offeredAuth(r.exchange->answer, "WWW-Authenticate") : 0;
    // A new send drops the earlier answer and whatever of it is still on the wire.
    r.sent = false;
    r.exchange.reset();
    if (r.headerRefused) return ERROR_INTERNET_INVALID_URL;
    if (!r.connection.hostValid) return ERROR_INTERNET_NAME_NOT_RESOLVED;
    if (const Code code =
            openAnswer(firstHop(r, body, bodyLength, offered), r.receiveTimeoutMs, r.exchange)) {
        r.exchange.reset();
        return code;
    }
    r.sent = true;
    return 0;
}

}  // namespace

bool HttpSendRequest(HINTERNET request, const char* headers, uint32_t headersLength, const void* body,
                     uint32_t bodyLength) {
    const auto r = find<Request>(request);
    if (!r.object) return failed(r.code);
    const Code code = send(*r.object, headers, headersLength, body, bodyLength);
    return code ? failed(code) : true;
}

bool InternetReadFile(HINTERNET request, void* buffer, uint32_t toRead, uint32_t* read) {
    const auto found = find<Request>(request);
    if (!found.object) return failed(found.code);
    Request& r = *found.object;
    if (!read || (!buffer && toRead)) return failed(ERROR_INVALID_PARAMETER);
    *read = 0;
    if (!r.sent) return failed(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    size_t n = 0;
    if (const Code code = readBody(*r.exchange, static_cast<char*>(buffer), toRead, r.receiveTimeoutMs, n)) {
        return failed(code);
    }
    *read = static_cast<uint32_t>(n);
    return true;
}

}  // namespace vutra::wininet
